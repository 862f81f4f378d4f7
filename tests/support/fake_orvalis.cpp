/*
 * Runs an HTTP server inside the test process, optionally behind a TLS listener, that serves queue
 * lists and statistics, scripted answers and deliberate misbehaviour. acceptLoop() gives each
 * connection its own strand and a session() coroutine, which reads a request, has plan() turn it
 * into an Answer and then carries that Answer out, through misbehave() or hang() where ordinary
 * HTTP will not do. Scripts, queue rows and the request log are shared between the caller's
 * threads and the server threads, so they are touched under one mutex. The destructor calls
 * stop(), which raises a flag, closes what is open and joins the threads.
 */
#include "support/fake_orvalis.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "base/strings.hpp"
#include "json/writer.hpp"
#include "support/tls_front.hpp"

namespace kestrova::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// With this token an awaited operation returns its error code as part of a tuple instead of
// throwing, so the coroutines below test ec themselves; a wait whose result is dropped simply ends
// when it is cancelled.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The client only sends GETs; anything larger is someone probing the fake.
constexpr uint64_t kBodyLimit = 64 * 1024;

// Takes three bytes at a time as 24 bits and writes them as four 6-bit digits: "a:b" becomes
// "YTpi". One or two bytes left over are padded with '=', so "a" becomes "YQ==". The uint8_t casts
// keep bytes above 127 from being sign-extended into the neighbouring digits.
std::string base64(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = uint8_t(in[i]) << 16;
    out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

// Gives -1 for anything that is not a hex digit, which formDecode() relies on to recognise a
// malformed escape.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding; a malformed escape is kept as it stands.
std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      // Both digits were checked by the condition above, so neither is -1 here. "a%2Cb" gives
      // "a,b", while the '%' in "100%" has no two characters after it and is copied.
      out += char(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Keeps order and repeated names, because stats() reads one "block" parameter per block. Splitting
// comes before decoding, so an escaped '&' or '=' stays inside its value. "a=1&&b" gives ("a",
// "1") and ("b", ""); only the first '=' separates, so "x=1=2" has the value "1=2".
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(formDecode(pair), "");
    else
      out.emplace_back(formDecode(pair.substr(0, eq)), formDecode(pair.substr(eq + 1)));
  }
  return out;
}

// An empty string gives no parts at all, not one empty part, so sampleRows() can tell that no
// queue was asked for. Elsewhere empty parts are kept: "300|" gives "300" and "".
std::vector<std::string> splitBar(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t bar = s.find('|', start);
    // Without another bar the count is npos - start, still far beyond the end, and substr() clamps
    // it to the rest of the string.
    out.push_back(s.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

// A fixed hash rather than std::hash, whose values may differ between library implementations;
// sampleRows() derives its figures from it, so they are the same everywhere.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Changes ASCII letters only and ignores the locale, which suits header names: plan() looks them
// up in lower case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Every value is written as a JSON string, numbers included, since a Row holds only text.
std::string rowsJson(const std::vector<Row>& rows) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const Row& row : rows) {
    w.beginObject();
    for (const auto& [k, v] : row) w.key(k).string(v);
    w.endObject();
  }
  w.endArray();
  return out;
}

// A planned answer: what the connection does after reading one request.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  int delayMs = 0;
  bool neverAnswer = false;
  // Negative means no cut. 0 is a real cut: the headers go out and no body byte follows.
  long cutAfterBytes = -1;
  std::string location;
  bool challenge = false;  // add WWW-Authenticate
  bool resetAtCut = false;
  int dripMs = 0;
  std::string raw;
  uint64_t streamBytes = 0;
  bool streamUnannounced = false;
  // Negative means the body's own size is announced; 0 or more replaces it and also counts as
  // misbehaving.
  int64_t announcedLength = -1;

  // Answers written by hand, below what Beast's serializer allows.
  bool misbehaves() const { return dripMs > 0 || !raw.empty() || streamBytes > 0 || announcedLength >= 0; }
};

Answer plain(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.contentType = "text/plain";
  return a;
}

struct Conn {
  // The timer takes its executor from sock, the member, not from the moved-from s. That works
  // because sock is declared before timer and so is initialised first; keep that order.
  Conn(tcp::socket s, uint64_t n) : sock(std::move(s)), timer(sock.get_executor()), number(n) {}
  tcp::socket sock;  // bound to a strand of its own; so is the timer
  asio::steady_timer timer;
  uint64_t number;
};

// The status line and headers of a hand-written answer; without a length
// the body ends where the connection does.
std::string headBlock(const Answer& a, std::optional<uint64_t> length) {
  std::string h = base::cat("HTTP/1.1 ", a.status, " ",
                            std::string_view(http::obsolete_reason(http::int_to_status(a.status))),
                            "\r\nServer: fake-orvalis\r\nContent-Type: ", a.contentType, "\r\n");
  if (length)
    h += base::cat("Content-Length: ", *length, "\r\n");
  else
    h += "Connection: close\r\n";
  return h + "\r\n";
}

}  // namespace

struct FakeOrvalis::Impl {
  Options opt;
  std::string expectedAuth;  // the whole Authorization value that passes
  asio::io_context ioc;
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  std::vector<std::thread> threads;
  uint16_t port = 0;
  std::unique_ptr<TlsFront> tlsFront;  // in TLS mode: what clients connect to
  // Atomic because the coroutines read it without holding mu. It is set under mu all the same, for
  // the sake of the check at the start of session().
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;  // guards everything below
  std::map<std::string, FakeResponse> scripts;
  std::vector<Row> queueRows = defaultQueueRows();
  std::vector<RecordedRequest> log;
  std::set<std::shared_ptr<Conn>> conns;
  uint64_t accepted = 0;
  mutable std::condition_variable logGrew;

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(std::shared_ptr<Conn> c);
  asio::awaitable<void> misbehave(std::shared_ptr<Conn> c, Answer a);
  asio::awaitable<void> hang(Conn& c);
  Answer plan(const http::request<http::string_body>& req, uint64_t connection);
  Answer stats(bool realtime, std::string_view query);
  void stop();
};

asio::awaitable<void> FakeOrvalis::Impl::acceptLoop() {
  for (;;) {
    // Each accepted socket gets a new strand, so one connection's handlers never overlap while
    // different connections run in parallel on the pool.
    auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
    // Tested before ec, because closing the acceptor in stop() makes this accept fail. Treated as
    // an ordinary error, it would be retried forever and the joins in stop() would never return.
    if (stopping) co_return;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await t.async_wait(kTuple);
      continue;
    }
    uint64_t number;
    {
      std::lock_guard lk(mu);
      number = ++accepted;
    }
    auto c = std::make_shared<Conn>(std::move(sock), number);
    asio::co_spawn(c->sock.get_executor(), session(c), asio::detached);
  }
}

asio::awaitable<void> FakeOrvalis::Impl::session(std::shared_ptr<Conn> c) {
  {
    // stop() sets the flag and copies conns under this same mutex. A session therefore either sees
    // the flag here or is in the copy and gets closed; without the lock it could slip between the
    // two and keep a thread running.
    std::lock_guard lk(mu);
    if (stopping) co_return;
    conns.insert(c);
  }
  // Lives outside the loop because a read may take in the beginning of the next request on a
  // kept-alive connection. The parser, in contrast, serves one message and is made anew each time.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [ec, n] = co_await http::async_read(c->sock, buf, parser, kTuple);
    (void)n;
    if (stopping) break;
    Answer a;
    bool keepAlive = false;
    unsigned version = 11;
    if (ec) {
      // A peer that hung up needs no answer; a request we cannot read gets a
      // short refusal before the connection closes.
      if (ec.category() != beast::error_code(http::error::end_of_stream).category() ||
          ec == http::error::end_of_stream || ec == http::error::partial_message)
        break;
      // A body over kBodyLimit gets 413, other unreadable input 400. keepAlive is still false, so
      // the connection closes after the refusal; where the next request would begin in the stream
      // is not known.
      a = ec == http::error::body_limit ? plain(413, "request too large") : plain(400, "bad request");
    } else {
      auto req = parser.release();
      version = req.version();
      keepAlive = req.keep_alive();
      // An exception from plan(), for instance one thrown by opt.blockRows, becomes a 500 carrying
      // its text instead of ending the session without an answer.
      try {
        a = plan(req, c->number);
      } catch (const std::exception& e) {
        a = plain(500, e.what());
      }
    }

    // The delay comes before the branches below, so it combines with each of them: a cut, dripped
    // or raw answer can also start late.
    if (a.delayMs > 0) {
      c->timer.expires_after(std::chrono::milliseconds(a.delayMs));
      co_await c->timer.async_wait(kTuple);
      if (stopping) break;
    }
    if (a.neverAnswer) {
      co_await hang(*c);
      break;
    }
    if (a.misbehaves()) {
      co_await misbehave(c, std::move(a));
      break;
    }

    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(a.status));
    res.set(http::field::server, "fake-orvalis");
    res.set(http::field::content_type, a.contentType);
    if (!a.location.empty()) res.set(http::field::location, a.location);
    if (a.challenge) res.set(http::field::www_authenticate, "Basic realm=\"Orvalis\"");
    // Statuses that carry no body (1xx, 204, 304) get none, whatever was scripted.
    if (a.status < 200 || a.status == 204 || a.status == 304) a.body.clear();
    res.body() = std::move(a.body);
    // Sets Content-Length from the whole body, so it must follow the body assignment. The cut
    // below depends on it: the headers promise more than is sent.
    res.prepare_payload();
    res.keep_alive(keepAlive && a.cutAfterBytes < 0);

    if (a.cutAfterBytes >= 0) {
      http::response_serializer<http::string_body> sr(res);
      auto [hec, hn] = co_await http::async_write_header(c->sock, sr, kTuple);
      (void)hn;
      if (!hec) {
        // With the body "hello" and a cut after 3 bytes, the client reads Content-Length: 5 and
        // gets "hel" before the connection ends. A cut beyond the body sends all of it.
        size_t part = std::min(static_cast<size_t>(a.cutAfterBytes), res.body().size());
        co_await asio::async_write(c->sock, asio::buffer(res.body().data(), part), kTuple);
      }
      if (a.resetAtCut && !stopping) {
        // A moment for the client to take in what was sent, so that the
        // reset lands while it reads the body rather than the headers.
        c->timer.expires_after(std::chrono::milliseconds(50));
        co_await c->timer.async_wait(kTuple);
        beast::error_code ignored;
        // Lingering with a zero timeout makes close() reset the connection instead of ending it in
        // an orderly way, so the client sees an error rather than an end of file.
        c->sock.set_option(asio::socket_base::linger(true, 0), ignored);
        c->sock.close(ignored);
      }
      break;
    }
    auto [wec, wn] = co_await http::async_write(c->sock, res, kTuple);
    (void)wn;
    if (wec || !res.keep_alive()) break;
  }
  // Every break above ends here. The socket may already be closed, by the reset or by stop(), so
  // errors are ignored.
  beast::error_code ignored;
  c->sock.shutdown(tcp::socket::shutdown_both, ignored);
  c->sock.close(ignored);
  std::lock_guard lk(mu);
  conns.erase(c);
}

// Waits until stop() cancels the timer; a client that hangs up is not noticed, as nothing reads
// the socket. Callers must have checked stopping since their last co_await. Otherwise the cancel
// may already have run, and this wait would never end.
asio::awaitable<void> FakeOrvalis::Impl::hang(Conn& c) {
  c.timer.expires_at(asio::steady_timer::time_point::max());
  co_await c.timer.async_wait(kTuple);
}

asio::awaitable<void> FakeOrvalis::Impl::misbehave(std::shared_ptr<Conn> c, Answer a) {
  // The modes are tried in a fixed order: raw text goes out alone, with no status line or headers
  // added, then a streamed body, then the scripted body with a drip or a false length. session()
  // closes the connection afterwards in each case.
  if (!a.raw.empty()) {
    co_await asio::async_write(c->sock, asio::buffer(a.raw), kTuple);
    co_return;
  }
  if (a.streamBytes > 0) {
    std::optional<uint64_t> length;
    if (!a.streamUnannounced) length = a.streamBytes;
    std::string head = headBlock(a, length);
    auto [ec, n] = co_await asio::async_write(c->sock, asio::buffer(head), kTuple);
    (void)n;
    // One chunk written over and over: the body is never built whole.
    const std::string chunk(64 * 1024, 'x');
    // A stream of 150000 bytes goes out as 65536, 65536 and 18928. A failed write, such as after
    // the client has left, or a stop ends it early.
    for (uint64_t left = a.streamBytes; !ec && left > 0 && !stopping;) {
      size_t step = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      std::tie(ec, n) = co_await asio::async_write(c->sock, asio::buffer(chunk.data(), step), kTuple);
      left -= step;
    }
    co_return;
  }
  std::optional<uint64_t> length = a.body.size();
  // The false length replaces the real one in the header only. With the body "abc" and 10
  // announced, the client gets three bytes and waits for seven more.
  if (a.announcedLength >= 0) length = static_cast<uint64_t>(a.announcedLength);
  std::string head = headBlock(a, length);
  auto [ec, n] = co_await asio::async_write(c->sock, asio::buffer(head), kTuple);
  (void)n;
  if (a.dripMs > 0) {
    for (size_t i = 0; !ec && i < a.body.size() && !stopping; ++i) {
      // The pause precedes each byte, the first included, so four bytes at 50 ms take about 200 ms
      // after the headers.
      c->timer.expires_after(std::chrono::milliseconds(a.dripMs));
      co_await c->timer.async_wait(kTuple);
      if (stopping) co_return;
      std::tie(ec, n) = co_await asio::async_write(c->sock, asio::buffer(a.body.data() + i, 1), kTuple);
    }
  } else if (!ec) {
    std::tie(ec, n) = co_await asio::async_write(c->sock, asio::buffer(a.body), kTuple);
  }
  // Keeps the connection open after a false length, so that a client waiting for the missing bytes
  // runs into its own timeout instead of seeing the connection end.
  if (!ec && a.announcedLength >= 0 && !stopping) co_await hang(*c);
}

Answer FakeOrvalis::Impl::plan(const http::request<http::string_body>& req, uint64_t connection) {
  std::string target(req.target());
  std::string_view path = target;
  std::string_view query;
  if (size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }

  RecordedRequest rec;
  rec.method = std::string(req.method_string());
  rec.target = target;
  rec.connection = connection;
  for (const auto& f : req) {
    std::string name = lower(f.name_string());
    auto [it, fresh] = rec.headers.emplace(name, std::string(f.value()));
    // A repeated header is joined to the earlier value with a comma, so the log has one entry per
    // name. Two Authorization headers therefore never match expectedAuth.
    if (!fresh) it->second += base::cat(", ", std::string_view(f.value()));
  }
  bool authorized = false;
  if (auto it = rec.headers.find("authorization"); it != rec.headers.end())
    authorized = it->second == expectedAuth;

  std::optional<FakeResponse> scripted;
  {
    std::lock_guard lk(mu);
    // Logged before any check, so refused requests count too. The move empties rec, which is why
    // authorized is worked out beforehand.
    log.push_back(std::move(rec));
    logGrew.notify_all();
    if (!path.starts_with(opt.basePath)) return plain(404, "not found");
    path.remove_prefix(opt.basePath.size());
    // Makes the base path match whole segments: with "/ov", the target "/ovx/a" passes the prefix
    // test but leaves "x/a" and is refused. The script lookup then uses the path without base path
    // or query. The script is copied, so it stays in force for later requests.
    if (!path.starts_with('/')) return plain(404, "not found");
    if (auto it = scripts.find(std::string(path)); it != scripts.end()) scripted = it->second;
  }

  // Scripts come before the built-in endpoints and the method check, so they can replace either.
  // When scripts need authorization, a request without it falls through to the 401 below.
  if (scripted && (authorized || !opt.scriptsNeedAuth)) {
    Answer a;
    a.status = scripted->status;
    a.body = std::move(scripted->body);
    a.contentType = std::move(scripted->contentType);
    a.delayMs = scripted->delayMs;
    a.neverAnswer = scripted->neverAnswer;
    a.cutAfterBytes = scripted->cutAfterBytes;
    a.location = std::move(scripted->redirectTo);
    a.resetAtCut = scripted->resetAtCut;
    a.dripMs = scripted->dripMs;
    a.raw = std::move(scripted->raw);
    a.streamBytes = scripted->streamBytes;
    a.streamUnannounced = scripted->streamUnannounced;
    a.announcedLength = scripted->announcedLength;
    // A redirect target turns status 200 into 302; another scripted status, such as 301, is kept.
    if (!a.location.empty() && a.status == 200) a.status = 302;
    return a;
  }
  if (!authorized) {
    Answer a = plain(401, "Unauthorized");
    a.challenge = true;
    return a;
  }
  if (path == "/queue/jsonEditorApi.do" || path == "/OvStats/jsonStatsApi.do" ||
      path == "/OvRealtime/jsonStatsApi.do") {
    if (req.method() != http::verb::get) return plain(405, "method not allowed");
    if (path == "/queue/jsonEditorApi.do") {
      Answer a;
      // Taken again because the lock above ended with its block, and setQueueRows() may replace
      // the rows from another thread.
      std::lock_guard lk(mu);
      a.body = rowsJson(queueRows);
      return a;
    }
    return stats(path == "/OvRealtime/jsonStatsApi.do", query);
  }
  return plain(404, "not found");
}

// Builds the answer from the query: "block" may be repeated and keeps its order, while the last
// "queues", "from" or "to" wins. Realtime requests ignore the period, so their rows carry none.
Answer FakeOrvalis::Impl::stats(bool realtime, std::string_view query) {
  std::vector<std::string> blocks;
  std::string queues, from, to;
  for (auto& [k, v] : parseQuery(query)) {
    if (k == "block")
      blocks.push_back(std::move(v));
    else if (k == "queues")
      queues = std::move(v);
    else if (k == "from" && !realtime)
      from = std::move(v);
    else if (k == "to" && !realtime)
      to = std::move(v);
  }
  std::vector<std::string> queueIds = splitBar(queues);

  // Every block is produced before anything is written: one unknown block
  // turns the whole answer into a refusal.
  std::vector<std::pair<std::string, std::string>> answered;
  std::string status = "OK", description;
  std::set<std::string>
      done;  // a block asked twice is answered once, as a JSON object has one member per name
  try {
    for (const std::string& b : blocks) {
      if (!done.insert(b).second) continue;
      // Runs without mu held, so with more than one server thread opt.blockRows can be called
      // concurrently and must guard its own state.
      auto rows = opt.blockRows ? opt.blockRows(b, queueIds, from, to) : sampleRows(b, queueIds, from, to);
      answered.emplace_back(b, rowsJson(rows));
    }
  } catch (const FakeOrvalis::UnknownBlock& e) {
    answered.clear();
    status = "KO";
    description = e.what();
  }

  Answer a;
  // Without a slowBlock every statistics answer is delayed; with one, only requests that name it
  // are.
  if (opt.slowBlock.empty() || std::find(blocks.begin(), blocks.end(), opt.slowBlock) != blocks.end())
    a.delayMs = opt.statsDelayMs;
  json::Writer w(a.body);
  w.beginObject().key("result").beginObject();
  // A refusal shows only here, as "KO" with a description; the HTTP status stays 200. The blocks
  // follow as members beside "result", and their rows go in raw because rowsJson() has already
  // encoded them.
  w.key("Status").string(status).key("Description").string(description);
  w.key("Time elapsed (ms)").integer(12).key("OV Version").string("fake-1.0");
  w.endObject();
  for (const auto& [name, rows] : answered) w.key(name).raw(rows);
  w.endObject();
  return a;
}

// Ends the server in order: flag, TLS front, acceptor, connections, threads. No work guard holds
// the io_context, so run() returns once the last coroutine has finished, and the joins wait for
// exactly that. It must not be called from a server thread, which would have to join itself.
void FakeOrvalis::Impl::stop() {
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lk(mu);
    stopping = true;
    open.assign(conns.begin(), conns.end());
  }
  if (tlsFront) tlsFront->stop();
  asio::post(acceptor.get_executor(), [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
  });
  // Each connection is closed on its own strand, so the close never races
  // with the coroutine that uses the socket; waits end with operation_aborted.
  for (auto& c : open) {
    asio::post(c->sock.get_executor(), [c] {
      beast::error_code ignored;
      c->sock.shutdown(tcp::socket::shutdown_both, ignored);
      c->sock.close(ignored);
      // Closing the socket ends reads and writes only; a session in a delay, a drip or hang() is
      // waiting on the timer and needs this to wake.
      c->timer.cancel();
    });
  }
  for (auto& t : threads) t.join();
  threads.clear();
}

FakeOrvalis::FakeOrvalis() : FakeOrvalis(Options{}) {}

// Brings the options into the form the other methods expect, binds the port and starts the threads
// last, so a failure to resolve or bind throws before any thread exists.
FakeOrvalis::FakeOrvalis(Options o) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  while (!o.basePath.empty() && o.basePath.back() == '/') o.basePath.pop_back();
  // Together with the loop above, "ov/" becomes "/ov" and "/" becomes empty, as the prefix test in
  // plan() and baseUrl() need.
  if (!o.basePath.empty() && o.basePath.front() != '/') o.basePath.insert(0, "/");
  if (o.threads < 1) o.threads = 1;
  m.opt = std::move(o);
  m.expectedAuth = "Basic " + base64(m.opt.user + ":" + m.opt.password);

  tcp::resolver resolver(m.ioc);
  // In TLS mode the plain server stays on loopback, behind the TLS listener.
  const std::string& plainHost = m.opt.tls ? std::string("127.0.0.1") : m.opt.host;
  auto endpoints = resolver.resolve(plainHost, m.opt.tls ? "0" : std::to_string(m.opt.port),
                                    tcp::resolver::numeric_service);
  tcp::endpoint ep = endpoints.begin()->endpoint();
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen(asio::socket_base::max_listen_connections);
  // Read back from the socket, because port 0 lets the system choose a free one.
  m.port = m.acceptor.local_endpoint().port();
  if (m.opt.tls) {
    m.tlsFront = std::make_unique<TlsFront>(m.ioc, m.opt.host, m.opt.port, m.port, *m.opt.tls);
    m.port = m.tlsFront->port();
  }

  // Spawned before the threads start: run() returns at once when there is no work, and the threads
  // would end immediately.
  asio::co_spawn(m.acceptor.get_executor(), m.acceptLoop(), asio::detached);
  for (int i = 0; i < m.opt.threads; ++i) {
    m.threads.emplace_back([&m] {
      for (;;) {
        try {
          // A normal return means the work has run out. After an exception, run() may simply be
          // called again, so the thread goes on serving.
          m.ioc.run();
          return;
        } catch (...) {
          // A handler that throws must not take the test process down.
        }
      }
    });
  }
}

FakeOrvalis::~FakeOrvalis() { impl_->stop(); }

uint16_t FakeOrvalis::port() const { return impl_->port; }

std::string FakeOrvalis::baseUrl() const {
  const std::string& h = impl_->opt.host;
  // A colon marks an IPv6 address, which a URL needs in brackets: "::1" becomes "[::1]".
  std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
  return base::cat(impl_->opt.tls ? "https://" : "http://", host, ":", impl_->port, impl_->opt.basePath);
}

// The path must be written as plan() looks it up: with a leading slash, without base path or
// query. A second script for the same path replaces the first. A bad status is refused here, in
// the caller, rather than later on a server thread.
void FakeOrvalis::script(const std::string& path, FakeResponse r) {
  if (r.status < 100 || r.status > 999) throw std::invalid_argument(base::cat("bad status ", r.status));
  std::lock_guard lk(impl_->mu);
  impl_->scripts[path] = std::move(r);
}

void FakeOrvalis::clearScripts() {
  std::lock_guard lk(impl_->mu);
  impl_->scripts.clear();
}

void FakeOrvalis::setQueueRows(std::vector<Row> rows) {
  std::lock_guard lk(impl_->mu);
  impl_->queueRows = std::move(rows);
}

// Returns a copy, as server threads may append to the log at any moment.
std::vector<RecordedRequest> FakeOrvalis::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

size_t FakeOrvalis::requestCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log.size();
}

// Counts all requests since construction, not since the call; to wait for one more, pass an
// earlier requestCount() plus 1. False means the limit ran out. A request is logged before its
// answer is sent, so the client may still be waiting when this returns true.
bool FakeOrvalis::waitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->logGrew.wait_for(lk, limit, [&] { return impl_->log.size() >= n; });
}

// The groups do not overlap, so the "All" group, which the directory builds
// from every other group's queues, lists each queue once.
std::vector<Row> FakeOrvalis::defaultQueueRows() {
  return {
      {{"nome_coda", "Sales"}, {"composizione_coda", "300|301"}},
      {{"nome_coda", "Support"}, {"composizione_coda", "302|303"}},
      {{"nome_coda", "Billing"}, {"composizione_coda", "304"}},
      {{"nome_coda", "Back office"}, {"composizione_coda", "305|306"}},
      {{"nome_coda", "All"}, {"composizione_coda", "*"}},
  };
}

// Makes up two or three rows whose figures depend only on the block name, not on queues or period.
// It accepts every name, so an unknown-block refusal can only come from opt.blockRows.
std::vector<Row> FakeOrvalis::sampleRows(const std::string& block, const std::vector<std::string>& queues,
                                         const std::string& from, const std::string& to) {
  uint64_t h = fnv1a(block);
  size_t count = 2 + h % 2;
  std::vector<Row> rows;
  for (size_t i = 0; i < count; ++i) {
    Row r;
    r["Row"] = std::to_string(i + 1);
    // Wraps round when there are fewer queues than rows: three rows over 300 and 301 show 300,
    // 301, 300.
    r["Queue"] = queues.empty() ? "" : queues[i % queues.size()];
    r["Calls"] = std::to_string((h >> (8 * i)) % 90 + 10);
    // Minutes run from 0 to 5 and seconds from 10 to 59, so the text keeps the form 0:0m:ss
    // without padding. Calls above likewise stay within 10 to 99.
    r["Wait time"] = base::cat("0:0", (h >> (8 * i + 4)) % 6, ":", 10 + (h >> (8 * i + 2)) % 50);
    if (!from.empty() || !to.empty()) r["Period"] = from + " - " + to;
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace kestrova::testing
