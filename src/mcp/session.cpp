#include "mcp/session.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/memory.hpp"
#include "base/strings.hpp"
#include "base/task_runner.hpp"
#include "mcp/sink_channel.hpp"
#include "mcp/stateless.hpp"

namespace kestrova::mcp {

using base::cat;

struct ServerSession::FrameState {
  std::shared_ptr<Sink> sink;
  bool collect = false;
  std::mutex mu;
  size_t outstanding = 1;  // held by accept() until every message was taken
  std::vector<std::string> collected;
  size_t collectedBytes = 0;
  bool inParts = false;  // the array has begun to go out (Sink::arrayBound)
};

// A request from the moment it is taken until it is answered. The target
// views the message, so both live here together.
struct ServerSession::Running {
  // Passes the frame's stop on to the request. It works on a copy of the
  // source: an Async handler may answer, and so free this request, from
  // inside the stop it asks for.
  struct StopRelay {
    std::stop_source to;
    void operator()() const {
      std::stop_source s = to;
      s.request_stop();
    }
  };

  Message message;
  Server::Target target;
  std::shared_ptr<FrameState> fs;
  std::stop_source stop;
  std::stop_token frameStop;
  std::optional<std::stop_callback<StopRelay>> relay;  // Async requests, while they wait
  std::unordered_multimap<std::string, std::stop_source>::iterator slot;
};

namespace {

// The request's params._meta.progressToken as the client wrote it; empty
// when it sent none, or one of a kind the protocol does not allow.
std::string progressToken(const Message& m) {
  const json::Value& p = m.paramsValue;
  if (!p.isObject()) return {};
  const json::Value* meta = p.find("_meta");
  if (!meta || !meta->isObject()) return {};
  const json::Value* token = meta->find("progressToken");
  if (!token || (token->kind != json::Kind::String && token->kind != json::Kind::Number)) return {};
  return std::string(m.raw(*token));
}

// The answer is about to go out: nothing the handler sends after this may
// follow it.
void closeChannel(const Server::Target& t) {
  if (t.channel) static_cast<SinkChannel&>(*t.channel).close();
}

}  // namespace

ServerSession::ServerSession(const Server& server, std::string id, Options opts)
    : server_(server), id_(std::move(id)), opts_(opts) {}

std::string ServerSession::protocolVersion() const {
  std::lock_guard lock(mu_);
  return version_;
}

bool ServerSession::initialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

std::optional<base::Error> ServerSession::batchRefusal() const {
  std::lock_guard lock(mu_);
  if (!version_.empty() && version_ >= noBatchVersion)
    return base::Error(cat("JSON-RPC batching is not supported in ", noBatchVersion,
                           " and later (request version: ", version_, ")"));
  return std::nullopt;
}

// The rest of a batch whose transport holds too much: its requests from
// `next` on wait to be started until the transport has caught up.
struct ServerSession::HeldBatch {
  Frame frame;
  size_t next = 0;
  std::stop_token frameStop;
};

void ServerSession::accept(Frame frame, std::shared_ptr<Sink> sink, std::stop_token frameStop) {
  auto fs = std::make_shared<FrameState>();
  fs->sink = std::move(sink);
  fs->collect = frame.batch && opts_.batchArrays;
  take(fs, frame, 0, frameStop);
}

// A batch of thousands of cheap requests, answered faster than its client
// reads, would otherwise hold every answer at once: its requests are started
// only while the transport keeps up, and the rest wait without a thread.
void ServerSession::take(const std::shared_ptr<FrameState>& fs, Frame& frame, size_t from,
                         const std::stop_token& frameStop) {
  std::shared_ptr<HeldBatch> held;
  Frame* f = &frame;
  for (size_t i = from; i < f->messages.size(); ++i) {
    if (i > 0 && fs->sink->full()) {
      // Its client is gone: what was not started never will be.
      if (frameStop.stop_requested()) break;
      if (!held) {
        held = std::make_shared<HeldBatch>(HeldBatch{std::move(*f), 0, frameStop});
        f = &held->frame;
      }
      held->next = i;
      if (fs->sink->holdBack([self = shared_from_this(), fs, held] { self->takeRest(fs, held); })) return;
    }
    takeMessage(f->messages[i], fs, frameStop);
  }
  finishOne(fs);
}

void ServerSession::takeRest(const std::shared_ptr<FrameState>& fs, const std::shared_ptr<HeldBatch>& held) {
  if (held->frameStop.stop_requested()) return finishOne(fs);
  take(fs, held->frame, held->next, held->frameStop);
}

void ServerSession::takeMessage(Message& m, const std::shared_ptr<FrameState>& fs,
                                const std::stop_token& frameStop) {
  if (m.type == Message::Type::Response) return;  // this server sends no requests
  if (m.rejection) {
    if (m.type == Message::Type::Request) {
      {
        std::lock_guard lock(fs->mu);
        ++fs->outstanding;
      }
      answer(fs, EncodedAnswer(encodeError(m.id, *m.rejection)));
    } else {
      server_.log(LogRecord{Level::Error, cat("jsonrpc2 error: ", m.rejection->message), {}, true});
    }
    return;
  }
  if (!m.row) return;  // a notification this server has no use for
  if (m.type == Message::Type::Notification) {
    m.row->notify(*this, m);
    return;
  }
  {
    std::lock_guard lock(fs->mu);
    ++fs->outstanding;
  }
  handleRequest(m, fs, frameStop);
}

void ServerSession::answer(const std::shared_ptr<FrameState>& fs, EncodedAnswer message) {
  if (fs->collect) {
    std::string text = std::move(message).joined();
    {
      // Parts are written under the lock, so that they go out in one order
      // and all before the end, which waits for it.
      std::lock_guard lock(fs->mu);
      if (fs->inParts) {
        text.insert(text.begin(), ',');
        fs->sink->sendArrayPart(std::move(text), false);
      } else {
        fs->collectedBytes += text.size();
        fs->collected.push_back(std::move(text));
        const size_t bound = fs->sink->arrayBound();
        // Too much to hold for a client that may not be reading: what is
        // answered so far goes out, the rest as it comes.
        if (bound != 0 && fs->collectedBytes > bound) {
          fs->inParts = true;
          fs->sink->sendArrayPart(joinArray(fs->collected, false), false);
          std::vector<std::string>().swap(fs->collected);
        }
      }
    }
    return finishOne(fs);
  }
  {
    // Only the last outstanding answer may take the frame's end with it: an
    // earlier one must be sent before its count drops, or the frame could
    // end without it.
    std::unique_lock lock(fs->mu);
    if (fs->outstanding == 1) {
      fs->outstanding = 0;
      lock.unlock();
      return fs->sink->sendAnswer(std::move(message), true);
    }
  }
  fs->sink->sendAnswer(std::move(message), false);
  finishOne(fs);
}

void ServerSession::finishOne(const std::shared_ptr<FrameState>& fs) {
  std::vector<std::string> batch;
  bool inParts;
  {
    std::lock_guard lock(fs->mu);
    if (--fs->outstanding != 0) return;
    batch.swap(fs->collected);
    inParts = fs->inParts;
  }
  if (inParts) return fs->sink->sendArrayPart("]", true);
  if (!batch.empty()) return fs->sink->sendLast(joinArray(batch, true));
  fs->sink->complete();
}

// The array's opening and its members; with `whole`, its end too.
std::string ServerSession::joinArray(const std::vector<std::string>& members, bool whole) {
  size_t n = 2;
  for (const auto& s : members) n += s.size() + 1;
  std::string out;
  out.reserve(n);
  out += '[';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    out += members[i];
  }
  if (whole) out += ']';
  return out;
}

void ServerSession::initialize(std::string_view requestedVersion) {
  std::lock_guard lock(mu_);
  initializeSeen_ = true;
  version_ = isSupportedVersion(requestedVersion) ? requestedVersion : fallbackVersion;
}

void ServerSession::setClient(std::shared_ptr<const Implementation> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

std::shared_ptr<const Implementation> ServerSession::client() const {
  std::lock_guard lock(mu_);
  return client_;
}

void ServerSession::markInitialized() {
  std::unique_lock lock(mu_);
  if (!initializeSeen_) {
    lock.unlock();
    server_.log(Level::Error, "initialized before initialize");
    return;
  }
  if (initialized_) {
    lock.unlock();
    server_.log(Level::Error, "duplicate initialized notification");
    return;
  }
  initialized_ = true;
  lock.unlock();
  server_.log(Level::Info, "session initialized");
}

// Stops are requested after the lock is let go: an Async handler may
// answer from inside its stop, and answering takes the lock.
void ServerSession::cancel(const std::string& id) {
  std::vector<std::stop_source> stops;
  {
    std::lock_guard lock(mu_);
    auto [b, e] = running_.equal_range(id);
    for (auto it = b; it != e; ++it) stops.push_back(it->second);
  }
  for (auto& s : stops) s.request_stop();
}

void ServerSession::handleRequest(Message& m, const std::shared_ptr<FrameState>& fs,
                                  std::stop_token frameStop) {
  const Method& row = *m.row;
  if (!row.beforeInit && !m.stateless) {
    bool ready;
    {
      std::lock_guard lock(mu_);
      ready = initialized_;
    }
    if (!ready) {
      server_.log(Level::Error, "method invalid during initialization");
      answer(fs, EncodedAnswer(encodeError(m.id, RpcError{0,
                                                          cat("method ", base::quote(m.method),
                                                              " is invalid during session initialization"),
                                                          {}})));
      return;
    }
  }
  if (row.feature == Feature::None) {
    // Rows without a handler to find answer from memory, before the next
    // message is even looked at: no cancellation can reach them, only the
    // frame's end can stop them, and they need no state of their own.
    Server::Target none;
    Call call{server_, *this, m, none, frameStop};
    return answer(fs, dispatch(row, call));
  }
  auto r = std::make_shared<Running>();
  r->message = std::move(m);
  r->target = findTarget(row, server_, r->message);
  r->fs = fs;
  if (!r->target.refusal)
    r->target.channel =
        std::make_shared<SinkChannel>(fs->sink, progressToken(r->message), r->stop.get_token(),
                                      r->message.stateless ? r->message.logLevel : SinkChannel::unfiltered);
  const bool async = isAsync(row, r->target);
  if (!async && !mayBlock(row, r->target)) {
    Call call{server_, *this, r->message, r->target, frameStop};
    EncodedAnswer a = dispatch(row, call);
    closeChannel(r->target);
    return answer(fs, std::move(a));
  }
  if (async) return start(r, std::move(frameStop));
  r->frameStop = std::move(frameStop);
  {
    std::lock_guard lock(mu_);
    r->slot = running_.emplace(r->message.id, r->stop);
    peak_ = std::max(peak_, ++inflight_);
  }
  base::TaskRunner::shared().post([self = shared_from_this(), r] { self->run(*r); });
}

void ServerSession::run(Running& r) {
  EncodedAnswer a;
  {
    std::stop_source stop = r.stop;
    std::stop_callback linked(r.frameStop, [stop]() mutable { stop.request_stop(); });
    Call call{server_, *this, r.message, r.target, r.stop.get_token()};
    a = dispatch(*r.message.row, call);
  }
  finish(r, std::move(a));
}

void ServerSession::start(const std::shared_ptr<Running>& r, std::stop_token frameStop) {
  {
    std::lock_guard lock(mu_);
    r->slot = running_.emplace(r->message.id, r->stop);
    peak_ = std::max(peak_, ++inflight_);
  }
  r->relay.emplace(std::move(frameStop), Running::StopRelay{r->stop});
  Call call{server_, *this, r->message, r->target, r->stop.get_token()};
  // The answer may come at once, on this thread, or later on any other.
  dispatchAsync(*r->message.row, call,
                [self = shared_from_this(), r](EncodedAnswer a) { self->finish(*r, std::move(a)); });
}

// A session that had this many requests in flight at once gives the memory
// they held back when the last is answered: the burst is over, and the
// process returns to its usual size.
constexpr size_t burst = 1000;

void ServerSession::finish(Running& r, EncodedAnswer a) {
  {
    std::lock_guard lock(mu_);
    running_.erase(r.slot);
  }
  closeChannel(r.target);
  answer(r.fs, std::move(a));
  std::unique_lock lock(mu_);
  if (--inflight_ != 0) return;
  idle_.notify_all();
  const size_t peak = std::exchange(peak_, 0);
  lock.unlock();
  if (peak < burst) return;
  base::releaseFreedMemory();
}

void ServerSession::cancelAll() {
  std::vector<std::stop_source> stops;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, stop] : running_) stops.push_back(stop);
  }
  for (auto& s : stops) s.request_stop();
}

void ServerSession::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return inflight_ == 0; });
}

bool ServerSession::waitIdleUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [&] { return inflight_ == 0; });
}

size_t ServerSession::inFlight() const {
  std::lock_guard lock(mu_);
  return inflight_;
}

}  // namespace kestrova::mcp
