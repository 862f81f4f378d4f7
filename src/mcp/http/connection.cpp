#include "mcp/http/connection.hpp"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>

#include "base/strings.hpp"
#include "mcp/session.hpp"

namespace kestrova::mcp::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using base::cat;

// Generous for any real client, small enough that a flood of header bytes
// is refused early.
constexpr size_t headerLimit = 64 * 1024;
// Larger bodies are refused with 413 without being read.
constexpr uint64_t bodyLimit = uint64_t{64} << 20;
// A body the answer does not need is read and dropped up to this size, so the
// connection can stay open; beyond it the connection is closed instead.
constexpr uint64_t drainLimit = 64 * 1024;
// After an error answer with input left unread, the connection reads and
// drops input this long before it closes, so that the client sees the answer
// rather than a reset.
constexpr auto lingerTime = std::chrono::seconds(1);
constexpr size_t lingerBufSize = 16 * 1024;

constexpr std::string_view eventHead = "event: message\ndata: ";
constexpr std::string_view eventTailChunked = "\n\n\r\n";
constexpr std::string_view eventTailPlain = "\n\n";
constexpr std::string_view lastChunk = "0\r\n\r\n";

// Stream identifiers are unique across connections: a session's standalone
// stream slot is claimed by one.
std::atomic<uint64_t> streamCounter{0};
uint64_t nextStreamId() { return streamCounter.fetch_add(1, std::memory_order_relaxed) + 1; }

std::string protocolVersionList() {
  std::string out;
  for (auto v : supportedVersions) {
    if (!out.empty()) out += ',';
    out += v;
  }
  return out;
}

std::optional<std::string_view> header(const bhttp::fields& f, bhttp::field name) {
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string_view> header(const bhttp::fields& f, std::string_view name) {
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Accepts {
  bool json = false;
  bool stream = false;
};

// Every Accept header, split at commas and trimmed; the wildcards that cover
// a type count for it.
Accepts accepts(const bhttp::fields& f) {
  Accepts a;
  auto [b, e] = f.equal_range(bhttp::field::accept);
  for (auto it = b; it != e; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    for (;;) {
      auto comma = rest.find(',');
      std::string_view v = trim(rest.substr(0, comma));
      if (v == "application/json" || v == "application/*") a.json = true;
      if (v == "text/event-stream" || v == "text/*") a.stream = true;
      if (v == "*/*") a.json = a.stream = true;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return a;
}

// Event ids this server would have handed out look like "<stream>_<index>".
bool wellFormedEventId(std::string_view id) {
  auto us = id.find('_');
  if (us == std::string_view::npos || id.find('_', us + 1) != std::string_view::npos) return false;
  std::string_view idx = id.substr(us + 1);
  if (idx.empty() || idx.size() > 18) return false;
  for (char c : idx)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isLoopbackAddress(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

std::string chunkPrefix(size_t n) {
  static const char hex[] = "0123456789abcdef";
  char buf[20];
  size_t i = sizeof buf;
  do {
    buf[--i] = hex[n & 15];
    n >>= 4;
  } while (n);
  std::string out(buf + i, sizeof buf - i);
  out += "\r\n";
  return out;
}

// The answers of one POST. The stream ends in the same write as its last
// answer: either both come in one hand-over, or the end is posted right after
// the answer, and by the time the answer is written the sink knows it was the
// last.
class StreamSink : public Sink, public std::enable_shared_from_this<StreamSink> {
 public:
  StreamSink(std::shared_ptr<Connection> conn, uint64_t stream, std::shared_ptr<Hub> hub,
             std::shared_ptr<HttpSession> transient)
      : conn_(std::move(conn)), stream_(stream), hub_(std::move(hub)), transient_(std::move(transient)) {}

  void send(std::string message) override {
    uint64_t n = sent_.fetch_add(1) + 1;
    conn_->deliver(stream_, std::move(message),
                   [self = shared_from_this(), n] { return self->total_.load() == n; });
  }

  void complete() override {
    // A session that was never initialized lives only as long as its POST.
    if (transient_) hub_->sessions.close(transient_);
    total_.store(sent_.load());
    conn_->endStream(stream_);
  }

  // The common single-request POST: answer and end of stream in one hand-over
  // to the connection.
  void sendLast(std::string message) override {
    if (transient_) hub_->sessions.close(transient_);
    total_.store(sent_.fetch_add(1) + 1);
    conn_->deliver(stream_, std::move(message), [] { return true; });
  }

 private:
  std::shared_ptr<Connection> conn_;
  uint64_t stream_;
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<HttpSession> transient_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> total_{~uint64_t{0}};  // set once every answer was sent
};

class DiscardSink : public Sink {
 public:
  void send(std::string) override {}
};

}  // namespace

// ---- Hub ----

uint64_t Hub::add(std::weak_ptr<Connection> c) {
  std::lock_guard lock(mu_);
  uint64_t key = ++next_;
  live_.emplace(key, std::move(c));
  return key;
}

void Hub::remove(uint64_t key) {
  std::lock_guard lock(mu_);
  live_.erase(key);
  if (live_.empty()) empty_.notify_all();
}

void Hub::shutdownAll() {
  std::vector<std::weak_ptr<Connection>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, c] : live_) all.push_back(c);
  }
  for (auto& w : all)
    if (auto c = w.lock()) c->shutdown();
}

void Hub::waitEmpty() {
  std::unique_lock lock(mu_);
  empty_.wait(lock, [&] { return live_.empty(); });
}

Connection::Registration::~Registration() {
  if (registered) hub->remove(key);
}

// ---- Connection ----

Connection::Connection(Socket socket, std::shared_ptr<Hub> hub)
    : hub_(std::move(hub)), strand_(socket.get_executor()), sock_(std::move(socket)) {}

Connection::~Connection() = default;

void Connection::start() {
  reg_.hub = hub_;
  reg_.key = hub_->add(weak_from_this());
  reg_.registered = true;
  beast::error_code ec;
  auto remote = sock_.remote_endpoint(ec);
  loopback_ = !ec && isLoopbackAddress(remote.address());
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
  asio::dispatch(strand_, [self = shared_from_this()] { self->readHeader(); });
}

void Connection::shutdown() {
  asio::post(strand_, [self = shared_from_this()] { self->peerGone(); });
}

void Connection::readHeader() {
  if (mode_ == Mode::Closed) return;
  mode_ = Mode::Reading;
  session_.reset();
  keepAlive_ = true;
  isHead_ = false;
  expectContinue_ = false;
  parser_.emplace();
  parser_->header_limit(headerLimit);
  parser_->body_limit(bodyLimit);
  bhttp::async_read_header(sock_, buf_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
}

void Connection::onHeader(beast::error_code ec) {
  if (mode_ == Mode::Closed) return;
  if (ec) {
    if (ec == bhttp::error::header_limit) return reply({431, "request header too large", {}, true});
    if (ec == bhttp::error::body_limit) return reply({413, "request body too large", {}, true});
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
        ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category())
      return closeSocket();  // the client went away (or the socket failed)
    return reply({400, "malformed HTTP request", {}, true});
  }
  route();
}

void Connection::route() {
  auto& req = parser_->get();
  keepAlive_ = req.keep_alive();
  isHead_ = req.method() == bhttp::verb::head;
  chunked_ = req.version() >= 11;
  if (auto e = header(req, bhttp::field::expect)) expectContinue_ = beast::iequals(*e, "100-continue");
  if (req.count(bhttp::field::host) > 1) return reply({400, "Bad Request: multiple Host headers", {}, true});

  AccessRequest ar;
  ar.loopbackConnection = loopback_;
  ar.host = header(req, bhttp::field::host);
  ar.origin = header(req, bhttp::field::origin);
  ar.authorization = header(req, bhttp::field::authorization);
  if (auto refusal = checkAccess(hub_->access, ar))
    return reply({refusal->status, std::string(refusal->text),
                  refusal->bearerChallenge ? "WWW-Authenticate: Bearer\r\n" : "", false});

  const auto method = req.method();
  const bool isGet = method == bhttp::verb::get;
  const bool isPost = method == bhttp::verb::post;
  const bool isDelete = method == bhttp::verb::delete_;
  const Accepts acc = accepts(req);
  if (isGet && !acc.stream) return reply({400, "Accept must contain 'text/event-stream' for GET requests"});
  if (!isGet && !isDelete && !(acc.json && acc.stream))
    return reply({400, "Accept must contain both 'application/json' and 'text/event-stream'"});

  std::shared_ptr<HttpSession> hs;
  if (auto id = header(req, "Mcp-Session-Id"); id && !id->empty()) {
    hs = hub_->sessions.find(*id);
    if (!hs) return reply({404, "session not found"});
  }
  if (isDelete) {
    if (!hs) return reply({400, "Bad Request: DELETE requires an Mcp-Session-Id header"});
    hub_->sessions.close(hs);
    return reply({204});
  }
  if (isGet && !hs) return reply({400, "Bad Request: GET requires an Mcp-Session-Id header"});
  if (!isGet && !isPost) return reply({405, "Method Not Allowed", "Allow: GET, POST, DELETE\r\n"});

  auto v = header(req, "Mcp-Protocol-Version");
  version_ = v && !v->empty() ? std::string(*v) : std::string("2025-03-26");
  if (!isSupportedVersion(version_))
    return reply({400, cat("Bad Request: Unsupported protocol version (supported versions: ",
                           protocolVersionList(), ")")});

  if (isGet) return routeGet(std::move(hs));
  routePost(std::move(hs));
}

void Connection::routeGet(std::shared_ptr<HttpSession> hs) {
  auto& req = parser_->get();
  if (auto last = header(req, "Last-Event-ID")) {
    if (!wellFormedEventId(*last)) return reply({400, cat("malformed Last-Event-ID ", base::quote(*last))});
    return reply({400, "stream replay unsupported"});
  }
  uint64_t token = nextStreamId();
  std::weak_ptr<Connection> weak = weak_from_this();
  switch (hs->claimStream(token, [weak, token] {
    if (auto c = weak.lock()) c->endStream(token);
  })) {
    case HttpSession::Claim::Conflict: return reply({409, "stream ID conflicts with ongoing stream"});
    case HttpSession::Claim::Closed: return reply({404, "session not found"});
    case HttpSession::Claim::Ok: break;
  }
  if (!parser_->is_done()) keepAlive_ = false;  // a GET with a body: not worth keeping
  session_ = std::move(hs);
  stream_ = token;
  startStream(Mode::GetStream, {});
  pump();
}

void Connection::routePost(std::shared_ptr<HttpSession> hs) {
  if (header(parser_->get(), "Last-Event-ID"))
    return reply({400, "can't send Last-Event-ID for POST request"});
  session_ = std::move(hs);
  readBody();
}

void Connection::readBody() {
  if (parser_->is_done()) return onBody({});
  auto self = shared_from_this();
  auto read = [self] {
    bhttp::async_read(self->sock_, self->buf_, *self->parser_,
                      [self](beast::error_code ec, size_t) { self->onBody(ec); });
  };
  if (!expectContinue_) return read();
  expectContinue_ = false;
  writingReply_ = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(sock_, asio::buffer(writingReply_), [self, read](beast::error_code ec, size_t) {
    if (ec || self->mode_ == Mode::Closed) return self->closeSocket();
    read();
  });
}

void Connection::onBody(beast::error_code ec) {
  if (mode_ == Mode::Closed) return;
  if (ec == bhttp::error::body_limit) return reply({413, "request body too large", {}, true});
  if (ec) return reply({400, "failed to read body", {}, true});
  processPost(std::move(parser_->get().body()));
}

void Connection::processPost(std::string body) {
  if (body.empty()) return reply({400, "POST requires a non-empty body"});
  auto frame = decodeFrame(body);
  if (!frame) return reply({400, cat("malformed payload: ", frame.error().message)});
  if (frame->batch && version_ >= noBatchVersion)
    return reply({400, cat("JSON-RPC batching is not supported in ", noBatchVersion,
                           " and later (request version: ", version_, ")")});
  bool hasInitialize = false, hasRequest = false;
  for (const Message& m : frame->messages) {
    if (auto err = ServerSession::check(m)) return reply({400, err->message});
    if (m.type == Message::Type::Request) {
      hasRequest = true;
      if (m.method == "initialize") hasInitialize = true;
    }
  }

  std::shared_ptr<HttpSession> transient;
  if (!session_) {
    auto s = hub_->sessions.open();
    if (!s) return reply({500, "failed to create session"});
    session_ = std::move(*s);
    if (hasInitialize)
      hub_->sessions.publish(session_);
    else
      transient = session_;
  } else if (session_->closed()) {
    return reply({404, "session is closing"});
  }

  if (!hasRequest) {
    session_->session().accept(std::move(*frame), std::make_shared<DiscardSink>());
    if (transient) hub_->sessions.close(transient);
    return reply({202});
  }

  stream_ = nextStreamId();
  frameStop_ = std::stop_source();
  auto sink = std::make_shared<StreamSink>(shared_from_this(), stream_, hub_, std::move(transient));
  startStream(Mode::PostStream, hasInitialize ? session_->id() : std::string());
  // The head of the response goes out with the first answer: a client learns
  // nothing from it earlier, and it saves a write per request.
  auto hs = session_;
  hs->session().accept(std::move(*frame), std::move(sink), frameStop_.get_token());
}

// ---- plain answers ----

void Connection::reply(Reply r) {
  mode_ = Mode::Replying;
  if (parser_ && !parser_->is_done()) {
    // The body is not needed. Drop a small one and keep the connection;
    // otherwise close it after the answer.
    const bool small =
        parser_->is_header_done() &&
        (parser_->chunked() || parser_->content_length().value_or(drainLimit + 1) <= drainLimit);
    if (!r.close && !expectContinue_ && small) {
      parser_->body_limit(drainLimit);
      bhttp::async_read(sock_, buf_, *parser_,
                        [self = shared_from_this(), r = std::move(r)](beast::error_code ec, size_t) mutable {
                          if (self->mode_ == Mode::Closed) return;
                          if (ec) r.close = true;
                          self->writeReply(std::move(r));
                        });
      return;
    }
    r.close = true;
  }
  writeReply(std::move(r));
}

void Connection::writeReply(Reply r) {
  const bool close = r.close || !keepAlive_;
  std::string& out = writingReply_;
  out.clear();
  out += cat("HTTP/1.1 ", r.status, " ");
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(r.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  std::string body;
  if (!r.text.empty()) {
    body = std::move(r.text);
    body += '\n';
    out += "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
  }
  if (r.status != 204) out += cat("Content-Length: ", body.size(), "\r\n");
  out += r.extraHeaders;
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!isHead_) out += body;
  const bool linger = r.close;
  asio::async_write(sock_, asio::buffer(out),
                    [self = shared_from_this(), close, linger](beast::error_code ec, size_t) {
                      if (self->mode_ == Mode::Closed) return;
                      if (ec) return self->closeSocket();
                      if (close) return self->closeGracefully(linger);
                      self->readHeader();
                    });
}

void Connection::closeGracefully(bool linger) {
  if (!linger) return closeSocket();
  beast::error_code ec;
  sock_.shutdown(asio::socket_base::shutdown_send, ec);
  lingerBuf_ = std::make_unique<char[]>(lingerBufSize);
  lingerTimer_ = std::make_unique<asio::steady_timer>(strand_, lingerTime);
  lingerTimer_->async_wait([self = shared_from_this()](beast::error_code) { self->closeSocket(); });
  lingerRead();
}

void Connection::lingerRead() {
  sock_.async_read_some(asio::buffer(lingerBuf_.get(), lingerBufSize),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec || self->mode_ == Mode::Closed) return self->closeSocket();
                          self->lingerRead();
                        });
}

void Connection::closeSocket() {
  if (mode_ == Mode::Closed) return;
  mode_ = Mode::Closed;
  ++monitorGen_;
  monitoring_ = false;
  beast::error_code ec;
  sock_.shutdown(asio::socket_base::shutdown_both, ec);
  sock_.close(ec);
  if (lingerTimer_) lingerTimer_->cancel();
  // The parser and the read buffer stay: a read still in flight uses them
  // until it completes with its error.
  queue_.clear();
}

// ---- event streams ----

void Connection::startStream(Mode mode, std::string sessionHeader) {
  mode_ = mode;
  headerSent_ = false;
  streamDone_ = false;
  endWritten_ = false;
  queue_.clear();
  streamHeader_ =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache, no-transform\r\n"
      "Connection: keep-alive\r\n";
  if (!sessionHeader.empty()) streamHeader_ += cat("Mcp-Session-Id: ", sessionHeader, "\r\n");
  if (chunked_) streamHeader_ += "Transfer-Encoding: chunked\r\n";
  streamHeader_ += "\r\n";
  // Nothing more is read while the stream lasts: an idle stream keeps no
  // parser and no read buffer.
  parser_.reset();
  if (buf_.size() == 0) buf_.shrink_to_fit();
  startMonitor();
}

// Always posted, also from the strand itself: the end of a stream must never
// overtake an answer that another thread posted just before it.
void Connection::deliver(uint64_t stream, std::string message, std::function<bool()> isLast) {
  asio::post(strand_, [self = shared_from_this(), stream, m = std::move(message),
                       isLast = std::move(isLast)]() mutable {
    self->queueEvent(stream, std::move(m), isLast && isLast());
  });
}

void Connection::endStream(uint64_t stream) {
  asio::post(strand_, [self = shared_from_this(), stream] { self->finishStream(stream); });
}

void Connection::queueEvent(uint64_t stream, std::string message, bool last) {
  if (stream != stream_ || streamDone_ || (mode_ != Mode::PostStream && mode_ != Mode::GetStream)) return;
  Event e;
  if (chunked_) e.prefix = chunkPrefix(eventHead.size() + message.size() + eventTailPlain.size());
  e.prefix += eventHead;
  e.json = std::move(message);
  queue_.push_back(std::move(e));
  if (last) streamDone_ = true;
  pump();
}

void Connection::finishStream(uint64_t stream) {
  if (stream != stream_ || streamDone_ || (mode_ != Mode::PostStream && mode_ != Mode::GetStream)) return;
  streamDone_ = true;
  pump();
}

void Connection::pump() {
  if (writing_ || (mode_ != Mode::PostStream && mode_ != Mode::GetStream)) return;
  writingEvents_.clear();
  while (!queue_.empty()) {
    writingEvents_.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  const bool sendHeader = !headerSent_;
  const bool sendEnd = streamDone_ && !endWritten_;
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(2 + 3 * writingEvents_.size());
  if (sendHeader) bufs.push_back(asio::buffer(streamHeader_));
  for (const Event& e : writingEvents_) {
    bufs.push_back(asio::buffer(e.prefix));
    bufs.push_back(asio::buffer(e.json));
    bufs.push_back(asio::buffer(chunked_ ? eventTailChunked : eventTailPlain));
  }
  if (sendEnd && chunked_) bufs.push_back(asio::buffer(lastChunk));
  headerSent_ = true;
  if (sendEnd) endWritten_ = true;
  if (bufs.empty()) {
    if (sendEnd) streamEnded();
    return;
  }
  writing_ = true;
  asio::async_write(sock_, bufs,
                    [self = shared_from_this()](beast::error_code ec, size_t) { self->onStreamWrite(ec); });
}

void Connection::onStreamWrite(beast::error_code ec) {
  writing_ = false;
  writingEvents_.clear();
  if (mode_ != Mode::PostStream && mode_ != Mode::GetStream) return;
  if (ec) return peerGone();
  if (endWritten_) return streamEnded();
  pump();
}

void Connection::streamEnded() {
  stopMonitor();
  if (mode_ == Mode::GetStream && session_) session_->releaseStream(stream_);
  session_.reset();
  mode_ = Mode::Replying;
  if (!chunked_ || !keepAlive_) return closeGracefully(false);
  readHeader();
}

// While a stream is written nothing is read, yet a client that goes away
// must be noticed at once: its requests are cancelled. A peek of one byte
// notices the end of input (or a reset) without taking any of a request the
// client may already have sent on.
void Connection::startMonitor() {
  uint64_t gen = ++monitorGen_;
  monitoring_ = true;
  sock_.async_receive(
      asio::buffer(&peek_, 1), asio::socket_base::message_peek,
      [self = shared_from_this(), gen](beast::error_code ec, size_t n) {
        if (self->mode_ == Mode::Closed || ec == asio::error::operation_aborted) {
          if (gen == self->monitorGen_) self->monitoring_ = false;
          return;
        }
        if (!ec && n > 0) {  // the next request: read once the stream ends
          if (gen == self->monitorGen_) self->monitoring_ = false;
          return;
        }
        // The peer is gone. Even when the stream ended meanwhile
        // and a read of the next request is pending, this must
        // act: the reactor reports the end of input once, this
        // peek took it, and the pending read would wait forever.
        if (gen == self->monitorGen_ || (self->mode_ == Mode::Reading && self->buf_.size() == 0))
          self->peerGone();
      });
}

void Connection::stopMonitor() {
  if (!monitoring_) return;
  ++monitorGen_;
  monitoring_ = false;
  beast::error_code ec;
  sock_.cancel(ec);  // nothing else is pending when a stream ends
}

void Connection::peerGone() {
  if (mode_ == Mode::Closed) return;
  if (mode_ == Mode::PostStream) frameStop_.request_stop();
  if (mode_ == Mode::GetStream && session_) session_->releaseStream(stream_);
  session_.reset();
  closeSocket();
}

}  // namespace kestrova::mcp::http
