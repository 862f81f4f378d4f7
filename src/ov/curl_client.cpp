// Over 500 lines: the loop, its transfers, their timers and the queue for a
// slot share one lock and one set of private types; split, each part would
// have to expose them to the others.

#include "ov/curl_client.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/strings.hpp"
#include "ov/answer_memory.hpp"
#include "ov/answer_reader.hpp"
#include "ov/curl_api.hpp"

namespace kestrova::ov {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// libcurl texts can quote a proxy URL taken from the environment, which may
// carry a password: blank out the userinfo of anything shaped like a URL.
std::string scrubCredentials(std::string s) {
  size_t from = 0;
  for (;;) {
    size_t scheme = s.find("://", from);
    if (scheme == std::string::npos) return s;
    size_t start = scheme + 3;
    size_t end = s.find_first_of("/?# \t\r\n\"'", start);
    if (end == std::string::npos) end = s.size();
    size_t at = s.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      size_t colon = s.find(':', start);
      if (colon != std::string::npos && colon < at) {
        s.replace(colon + 1, at - colon - 1, "xxxxx");
        end = colon + 1 + 5 + 1;
      }
    }
    from = end;
  }
}

// "10", "0.5", "0.125": the figure an operator wrote, without float noise.
std::string secondsText(Seconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", d.count());
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

Clock::duration toClock(Seconds d) { return std::chrono::duration_cast<Clock::duration>(d); }

class Loop;
struct Transfer;

struct Canceller {
  Loop* loop;
  Transfer* transfer;
  void operator()() const noexcept;
};

// One exchange, from start() until its `done` has been called. The loop
// thread owns it; a stop request only sets the flag and names its id.
struct Transfer {
  explicit Transfer(uint64_t maxBody) : answer(maxBody) {}

  uint64_t id = 0;
  HttpRequest req;
  HttpClient::Done done;
  std::atomic<bool> stopRequested{false};
  std::optional<std::stop_callback<Canceller>> onStop;
  Clock::time_point started;

  std::list<Transfer*>::iterator waitingAt;  // valid while queued
  bool queued = false;
  size_t activeAt = 0;  // index in the active list while it holds a slot
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool connected = false;
  bool tracksConnection = false;  // libcurl reports when the connection is ready
  Clock::time_point connecting;   // when the current connection attempt began
  Clock::time_point lastHeard;    // when a byte last arrived (or the wait for the first began)
  std::string memoryFailure;
  uint64_t received = 0;       // body bytes so far, as they came off the connection
  bool ticking = false;        // in the loop's ticking list
  Clock::time_point nextTick;  // when req.tick is due next
  AnswerReader answer;
  AnswerMemory* memory = nullptr;              // the loop's, when answers are bounded
  std::shared_ptr<AnswerMemory::Share> share;  // from the first body byte
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Everything the loop thread works with. The thread holds it too, so that a
// client dropped from one of its own `done` calls leaves the loop intact.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  explicit Loop(const HttpClientOptions& opts) : opts_(opts) {}
  ~Loop();

  void start(std::stop_token stop, HttpRequest req, HttpClient::Done done);
  void cancel(Transfer* t);
  void shutdown();

  // libcurl's socket and timer callbacks, on the loop thread.
  void watch(curl_socket_t s, int what);
  void setTimer(long ms);
  // Has the loop look at its queue again: answer memory was given back.
  void wake();

 private:
  bool launch();  // under mu_
  void run();
  void accept(std::unique_ptr<Transfer> t);
  void admit();
  bool begin(Transfer* t);
  void collect();
  Clock::time_point expire(Clock::time_point now);
  // `end` and `reason` come together: an exchange the loop ends itself.
  // Without them libcurl finished it, with `code`.
  void finish(Transfer* t, ExchangeEnd end = ExchangeEnd::Answered, std::string reason = {},
              CURLcode code = CURLE_OK);
  void settle();
  bool mayAdmit() const {
    return (opts_.maxConnections == 0 || active_.size() < opts_.maxConnections) &&
           (!memory_ || memory_->hasRoom());
  }
  void queued(int delta) {
    if (opts_.observer) opts_.observer->waiting(delta);
  }
  void report(RequestKind kind, ExchangeEnd end, int status, Clock::duration took, uint64_t bytes) {
    if (opts_.observer) opts_.observer->finished(ExchangeRecord{kind, end, status, took, bytes});
  }

  const HttpClientOptions opts_;
  std::atomic<uint64_t> nextId_{1};

  std::mutex mu_;  // guards the five below
  std::vector<std::unique_ptr<Transfer>> arrived_;
  std::vector<uint64_t> cancels_;
  bool quit_ = false;
  CURLM* multi_ = nullptr;  // set once, with the thread; so are the two below
  int epoll_ = -1;          // the sockets libcurl asks to watch, and wakeFd_
  int wakeFd_ = -1;         // an eventfd: written to hand the loop new work
  std::thread thread_;
  std::shared_ptr<AnswerMemory> memory_;  // set with the thread; null when answers are not bounded

  // The loop thread's own.
  std::optional<Clock::time_point> curlTimer_;  // when libcurl wants to be called back
  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> live_;
  std::list<Transfer*> queue_;  // FIFO, waiting for a slot
  std::vector<Transfer*> active_;
  std::vector<Transfer*> ticking_;  // those whose request asked for ticks, queued or active
  std::vector<CURL*> spare_;
};

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(const HttpClientOptions& opts) : loop_(std::make_shared<Loop>(opts)) {}
  ~CurlClient() override { loop_->shutdown(); }
  void start(std::stop_token stop, HttpRequest req, Done done) override {
    loop_->start(std::move(stop), std::move(req), std::move(done));
  }

 private:
  std::shared_ptr<Loop> loop_;
};

void Canceller::operator()() const noexcept { loop->cancel(transfer); }

void notify(int wakeFd) {
  if (wakeFd < 0) return;
  uint64_t one = 1;
  // A full counter already wakes the loop; nothing else can go wrong here.
  [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
}

int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
  static_cast<Loop*>(user)->watch(s, what);
  return 0;
}

int onTimer(CURLM*, long ms, void* user) {
  static_cast<Loop*>(user)->setTimer(ms);
  return 0;
}

void Loop::watch(curl_socket_t s, int what) {
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s, nullptr);
    return;
  }
  epoll_event ev{};
  ev.data.fd = s;
  if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT)
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, s, &ev);
}

void Loop::setTimer(long ms) {
  if (ms < 0)
    curlTimer_.reset();
  else
    curlTimer_ = Clock::now() + std::chrono::milliseconds(ms);
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->lastHeard = Clock::now();
  if (!t->answer.header(std::string_view(data, size * n))) return 0;
  if (t->answer.redirecting() && t->tracksConnection) {
    // libcurl goes on to the next address, which may need a connection of
    // its own: the connect bound starts again.
    t->connected = false;
    t->connecting = t->lastHeard;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->lastHeard = Clock::now();
  t->received += size * n;
  try {
    const bool more = t->answer.body(std::string_view(data, size * n));
    if (t->memory) {
      if (!t->share) t->share = t->memory->share();
      t->share->growTo(std::max<uint64_t>(t->answer.announcedLength(), t->answer.bodySize()));
    }
    return more ? size * n : 0;
  } catch (const std::bad_alloc&) {
    // Unwinding through libcurl is not an option.
    t->memoryFailure = "out of memory reading the answer";
    return 0;
  }
}

// Called once the connection (TLS included) is ready, or reused, and the
// request is about to go out.
int onConnected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->lastHeard = Clock::now();
  return CURL_PREREQFUNC_OK;
}

void Loop::start(std::stop_token stop, HttpRequest req, HttpClient::Done done) {
  if (const std::string& why = curlApi().error; !why.empty()) {
    report(req.kind, ExchangeEnd::Failed, 0, {}, 0);
    return done(base::unexpected(base::Error(why)));
  }
  if (stop.stop_requested()) {
    report(req.kind, ExchangeEnd::Cancelled, 0, {}, 0);
    return done(base::unexpected(base::Error("context canceled")));
  }
  auto t = std::make_unique<Transfer>(opts_.maxBody);
  t->id = nextId_++;
  t->req = std::move(req);
  t->done = std::move(done);
  // Registered before the loop can see the transfer, so the loop never
  // finishes it while the callback is being built. A stop that comes in
  // between is seen through the flag when the transfer arrives.
  t->onStop.emplace(std::move(stop), Canceller{this, t.get()});
  int wake = -1;
  const char* refused = nullptr;
  bool quitting = false;
  {
    std::lock_guard lock(mu_);
    if (quit_) {
      quitting = true;
      refused = "context canceled";  // started from a `done` while the client goes away
    } else if (!multi_ && !launch()) {
      refused = "cannot create an HTTP transfer";
    } else {
      t->started = Clock::now();
      arrived_.push_back(std::move(t));
      wake = wakeFd_;
    }
  }
  if (!refused) {
    notify(wake);
    return;
  }
  // No loop to hand it to: answered here, with the lock let go.
  t->onStop.reset();
  report(t->req.kind, quitting ? ExchangeEnd::Cancelled : ExchangeEnd::Failed, 0, {}, 0);
  t->done(base::unexpected(base::Error(refused)));
}

void Loop::wake() {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = wakeFd_;
  }
  notify(fd);
}

void Loop::cancel(Transfer* t) {
  t->stopRequested = true;
  int wake;
  {
    std::lock_guard lock(mu_);
    cancels_.push_back(t->id);
    wake = wakeFd_;
  }
  notify(wake);
}

bool Loop::launch() {
  CURLM* m = curlApi().multi_init();
  if (!m) return false;
  // The cache keeps one idle connection per slot, so a burst of exchanges
  // finds its connections again.
  if (opts_.maxConnections)
    curlApi().multi_setopt(m, CURLMOPT_MAXCONNECTS,
                           static_cast<long>(std::min<size_t>(opts_.maxConnections, 100000)));
  curlApi().multi_setopt(m, CURLMOPT_SOCKETFUNCTION, onSocket);
  curlApi().multi_setopt(m, CURLMOPT_SOCKETDATA, this);
  curlApi().multi_setopt(m, CURLMOPT_TIMERFUNCTION, onTimer);
  curlApi().multi_setopt(m, CURLMOPT_TIMERDATA, this);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.fd = ev;
  if (ep < 0 || ev < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, ev, &wakeEvent) != 0) {
    if (ep >= 0) ::close(ep);
    if (ev >= 0) ::close(ev);
    curlApi().multi_cleanup(m);
    return false;
  }
  multi_ = m;
  epoll_ = ep;
  wakeFd_ = ev;
  if (opts_.maxAnswerMemory)
    memory_ = std::make_shared<AnswerMemory>(opts_.maxAnswerMemory, [loop = weak_from_this()] {
      if (auto l = loop.lock()) l->wake();
    });
  try {
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
  } catch (const std::system_error&) {
    multi_ = nullptr;
    curlApi().multi_cleanup(m);
    ::close(ep);
    ::close(ev);
    epoll_ = wakeFd_ = -1;
    return false;
  }
  return true;
}

void Loop::shutdown() {
  int wake;
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    wake = wakeFd_;
  }
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Dropped from one of its own `done` calls: the loop sees quit_ once
    // that call returns, and ends by itself.
    thread_.detach();
    return;
  }
  notify(wake);
  thread_.join();
}

Loop::~Loop() {
  for (CURL* e : spare_) curlApi().easy_cleanup(e);
  if (multi_) curlApi().multi_cleanup(multi_);
  if (epoll_ >= 0) ::close(epoll_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Loop::run() {
  std::vector<std::unique_ptr<Transfer>> arrived;
  std::vector<uint64_t> cancels;
  for (;;) {
    bool quit;
    {
      std::lock_guard lock(mu_);
      arrived.swap(arrived_);
      cancels.swap(cancels_);
      quit = quit_;
    }
    for (auto& t : arrived) accept(std::move(t));
    arrived.clear();
    for (uint64_t id : cancels)
      if (auto it = live_.find(id); it != live_.end())
        finish(it->second.get(), ExchangeEnd::Cancelled, "context canceled");
    cancels.clear();
    if (quit) break;

    admit();
    if (curlTimer_ && *curlTimer_ <= Clock::now()) {
      // Cleared first: libcurl sets the next one from inside the call.
      curlTimer_.reset();
      int running = 0;
      curlApi().multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    collect();
    Clock::time_point next = expire(Clock::now());
    if (!queue_.empty() && mayAdmit()) continue;  // slots came free: fill them before waiting

    // Until the nearest of our bounds and libcurl's own timer, rounded up so
    // that it has passed when the wait ends.
    if (curlTimer_) next = std::min(next, *curlTimer_);
    int ms = 60000;
    if (next != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      ms = static_cast<int>(std::clamp<int64_t>(left, 0, ms));
    }
    epoll_event events[64];
    int n = ::epoll_wait(epoll_, events, 64, ms);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wakeFd_) {
        uint64_t count;
        while (::read(wakeFd_, &count, sizeof count) > 0) {
        }
        continue;
      }
      uint32_t e = events[i].events;
      int flags = 0;
      if (e & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) flags |= CURL_CSELECT_IN;
      if (e & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (e & EPOLLERR) flags |= CURL_CSELECT_ERR;
      int running = 0;
      curlApi().multi_socket_action(multi_, fd, flags, &running);
    }
    collect();
  }
  // The client is going away: whatever is still open ends as if stopped.
  std::vector<Transfer*> open;
  for (auto& [id, t] : live_) open.push_back(t.get());
  for (Transfer* t : open) finish(t, ExchangeEnd::Cancelled, "context canceled");
}

void Loop::accept(std::unique_ptr<Transfer> t) {
  Transfer* raw = t.get();
  raw->memory = memory_.get();
  live_.emplace(raw->id, std::move(t));
  if (raw->stopRequested) return finish(raw, ExchangeEnd::Cancelled, "context canceled");
  if (raw->req.tick && raw->req.tickEvery.count() > 0) {
    raw->nextTick = raw->started + raw->req.tickEvery;
    raw->ticking = true;
    ticking_.push_back(raw);
  }
  raw->waitingAt = queue_.insert(queue_.end(), raw);
  raw->queued = true;
  queued(+1);
}

void Loop::admit() {
  while (!queue_.empty() && mayAdmit()) {
    Transfer* t = queue_.front();
    queue_.pop_front();
    t->queued = false;
    queued(-1);
    if (!begin(t)) finish(t, ExchangeEnd::Failed, "cannot start the HTTP transfer");
  }
}

bool Loop::begin(Transfer* t) {
  CURL* e;
  if (!spare_.empty()) {
    e = spare_.back();
    spare_.pop_back();
    curlApi().easy_reset(e);  // drops the previous exchange's options
  } else {
    e = curlApi().easy_init();
    if (!e) return false;
  }
  t->easy = e;
  t->activeAt = active_.size();
  active_.push_back(t);

  for (const auto& [name, value] : t->req.headers) {
    std::string h = name + ": " + value;
    t->headers = curlApi().slist_append(t->headers, h.c_str());
  }
  auto& api = curlApi();
  api.easy_setopt(e, CURLOPT_URL, t->req.url.c_str());
  api.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  api.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  const bool tlsOnly = opts_.redirectsStayOnTls && t->req.url.starts_with("https://");
  api.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, tlsOnly ? "https" : "http,https");
  api.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  api.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  api.easy_setopt(e, CURLOPT_USERAGENT, "kestrova-mcp");
  api.easy_setopt(e, CURLOPT_PRIVATE, t);
  api.easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  api.easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(e, CURLOPT_HEADERDATA, t);
  api.easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  api.easy_setopt(e, CURLOPT_WRITEDATA, t);
  const TlsOptions& tls = opts_.tls;
  if (!tls.caFile.empty()) {
    // The bundle replaces the system's trust, so the system's folder of
    // authorities must not be searched besides it.
    api.easy_setopt(e, CURLOPT_CAINFO, tls.caFile.c_str());
    api.easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (!tls.clientCert.empty()) {
    api.easy_setopt(e, CURLOPT_SSLCERT, tls.clientCert.c_str());
    api.easy_setopt(e, CURLOPT_SSLKEY, tls.clientKey.c_str());
  }
  if (tls.insecure) {
    api.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    api.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  t->connecting = t->lastHeard = Clock::now();
  api.easy_setopt(e, CURLOPT_PREREQDATA, t);
  t->tracksConnection = api.easy_setopt(e, CURLOPT_PREREQFUNCTION, onConnected) == CURLE_OK;
  if (t->tracksConnection) {
    // The loop's own timers bound the connection, in fractions of a
    // second; libcurl's 300 s default must not end it first when the bound
    // is off.
    api.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 365L * 24 * 3600 * 1000);
  } else {
    // A libcurl before 7.80 cannot tell when the connection is ready: it
    // keeps the bound itself, in its own words.
    t->connected = true;
    if (opts_.connectTimeout.count() > 0)
      api.easy_setopt(
          e, CURLOPT_CONNECTTIMEOUT_MS,
          static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(opts_.connectTimeout).count()));
  }
  return api.multi_add_handle(multi_, e) == CURLM_OK;
}

void Loop::collect() {
  int left = 0;
  while (CURLMsg* msg = curlApi().multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message goes away with its handle: read it first.
    CURLcode code = msg->data.result;
    char* t = nullptr;
    curlApi().easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    if (t) finish(reinterpret_cast<Transfer*>(t), ExchangeEnd::Answered, {}, code);
  }
}

// Ends every exchange past one of its bounds; returns the nearest bound
// still ahead.
Clock::time_point Loop::expire(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  auto consider = [&](Clock::time_point at) { next = std::min(next, at); };
  std::vector<std::tuple<Transfer*, ExchangeEnd, std::string>> over;
  const bool total = opts_.totalTimeout.count() > 0;
  if (total) {
    for (Transfer* t : queue_) {
      // The queue is in order of arrival, so of this deadline too.
      Clock::time_point at = t->started + toClock(opts_.totalTimeout);
      if (at > now) {
        consider(at);
        break;
      }
      over.emplace_back(t, ExchangeEnd::Timeout,
                        "timeout: exchange not complete after " + secondsText(opts_.totalTimeout) + " s");
    }
  }
  for (Transfer* t : active_) {
    if (total) {
      Clock::time_point at = t->started + toClock(opts_.totalTimeout);
      if (at <= now) {
        over.emplace_back(t, ExchangeEnd::Timeout,
                          "timeout: exchange not complete after " + secondsText(opts_.totalTimeout) + " s");
        continue;
      }
      consider(at);
    }
    if (!t->connected && opts_.connectTimeout.count() > 0) {
      Clock::time_point at = t->connecting + toClock(opts_.connectTimeout);
      if (at <= now) {
        over.emplace_back(t, ExchangeEnd::Timeout,
                          "timeout: no connection after " + secondsText(opts_.connectTimeout) + " s");
        continue;
      }
      consider(at);
    }
    if (opts_.stallTimeout.count() > 0) {
      Clock::time_point at = t->lastHeard + toClock(opts_.stallTimeout);
      if (at <= now) {
        over.emplace_back(t, ExchangeEnd::Stall,
                          "stall: nothing received for " + secondsText(opts_.stallTimeout) + " s");
        continue;
      }
      consider(at);
    }
  }
  for (auto& [t, end, why] : over) finish(t, end, std::move(why));
  // Ticks come after the bounds: an exchange that has just ended gets none.
  // They keep in step with the exchange's start, skipping those the loop was
  // too busy to give in time.
  for (Transfer* t : ticking_) {
    if (t->nextTick <= now) {
      try {
        t->req.tick(now - t->started, t->received);
      } catch (...) {
        // Only a report of progress is lost.
      }
      const auto every = t->req.tickEvery;
      t->nextTick += every * (1 + (now - t->nextTick) / every);
    }
    consider(t->nextTick);
  }
  return next;
}

// A burst leaves a spare handle for every transfer it ran at once, each
// holding its buffers, and a table sized for every transfer it held; with
// nothing left to do, a few handles are plenty for the next calls.
void Loop::settle() {
  constexpr size_t idleSpares = 4;
  for (size_t i = idleSpares; i < spare_.size(); ++i) curlApi().easy_cleanup(spare_[i]);
  if (spare_.size() > idleSpares) spare_.resize(idleSpares);
  if (live_.bucket_count() > 64) live_.rehash(0);
}

void Loop::finish(Transfer* t, ExchangeEnd end, std::string reason, CURLcode code) {
  long status = 0;
  if (t->easy) {
    curlApi().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Removing an unfinished transfer closes its connection; a finished
    // one leaves it in the cache for the next exchange.
    curlApi().multi_remove_handle(multi_, t->easy);
    curlApi().slist_free_all(t->headers);
    t->headers = nullptr;
    size_t keep = opts_.maxConnections ? opts_.maxConnections : 64;
    if (spare_.size() < keep)
      spare_.push_back(t->easy);
    else
      curlApi().easy_cleanup(t->easy);
    t->easy = nullptr;
    Transfer* last = active_.back();
    active_[t->activeAt] = last;
    last->activeAt = t->activeAt;
    active_.pop_back();
  }
  if (t->queued) {
    queue_.erase(t->waitingAt);
    t->queued = false;
    queued(-1);
  }
  if (t->ticking) {
    ticking_.erase(std::find(ticking_.begin(), ticking_.end(), t));
    t->ticking = false;
  }
  // Waits for a stop callback running on another thread; it takes mu_,
  // which this thread never holds here.
  t->onStop.reset();
  auto node = live_.extract(t->id);
  std::unique_ptr<Transfer> own = std::move(node.mapped());
  if (live_.empty()) settle();

  std::string failure = std::move(reason);
  if (failure.empty() && t->answer.overLimit()) {
    failure = t->answer.limitText();
    end = ExchangeEnd::TooLarge;
  }
  if (failure.empty() && !t->memoryFailure.empty()) {
    failure = t->memoryFailure;
    end = ExchangeEnd::Failed;
  }
  if (failure.empty() && code != CURLE_OK) {
    failure = scrubCredentials(t->errbuf[0] ? t->errbuf : curlApi().easy_strerror(code));
    // An old libcurl keeps the connect bound itself.
    end = code == CURLE_OPERATION_TIMEDOUT ? ExchangeEnd::Timeout : ExchangeEnd::Failed;
  }

  base::Expected<HttpResponse> result = base::unexpected(base::Error(""));
  if (!t->answer.answered()) {
    result =
        base::unexpected(base::Error(failure.empty() ? "no answer from the server" : std::move(failure)));
  } else {
    HttpResponse r;
    r.status = static_cast<int>(t->answer.status() ? t->answer.status() : status);
    r.body = t->answer.takeBody();
    r.answerMemory = std::move(t->share);
    if (!failure.empty()) r.readError = base::Error(std::move(failure));
    result = std::move(r);
  }
  if (!t->answer.answered() && end == ExchangeEnd::Answered) end = ExchangeEnd::Failed;
  report(t->req.kind, end, result ? result->status : 0, Clock::now() - t->started, t->received);
  try {
    t->done(std::move(result));
  } catch (...) {
    // A caller's exception must not end the thread every exchange runs on.
  }
}

}  // namespace

std::shared_ptr<HttpClient> makeCurlClient(const HttpClientOptions& opts) {
  return std::make_shared<CurlClient>(opts);
}

}  // namespace kestrova::ov
