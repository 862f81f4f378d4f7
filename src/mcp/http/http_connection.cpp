// Over 500 lines: one connection's read, route, answer and event-stream steps share its private state.
#include "mcp/http/http_connection.hpp"

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>

#include "base/strings.hpp"
#include "mcp/http/session_policy.hpp"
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

// Stream identifiers are unique across connections: a session's standalone
// stream slot is claimed by one.
std::atomic<uint64_t> streamCounter{0};
uint64_t nextStreamId() { return streamCounter.fetch_add(1, std::memory_order_relaxed) + 1; }

bool isLoopbackAddress(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

// The answers of one POST. The stream ends in the same write as its last
// answer: either both come in one hand-over, or the end is posted right after
// the answer, and by the time the answer is written the sink knows it was the
// last.
class StreamSink : public Sink, public std::enable_shared_from_this<StreamSink> {
 public:
  StreamSink(std::shared_ptr<HttpConnection> conn, uint64_t stream, std::shared_ptr<ListenerState> shared,
             std::shared_ptr<HttpSession> session, std::shared_ptr<HttpSession> transient)
      : conn_(std::move(conn)),
        stream_(stream),
        shared_(std::move(shared)),
        session_(std::move(session)),
        transient_(std::move(transient)) {
    if (session_) session_->beginUse();
  }
  ~StreamSink() override { endUse(); }
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;

  void send(std::string message) override {
    uint64_t n = sent_.fetch_add(1) + 1;
    conn_->deliver(stream_, std::move(message),
                   [self = shared_from_this(), n] { return self->total_.load() == n; });
  }

  void complete() override {
    endUse();
    // A session that was never initialized lives only as long as its POST.
    if (transient_) shared_->sessions.close(transient_);
    total_.store(sent_.load());
    conn_->endStream(stream_);
  }

  // The common single-request POST: answer and end of stream in one hand-over
  // to the connection.
  void sendLast(std::string message) override {
    endUse();
    if (transient_) shared_->sessions.close(transient_);
    total_.store(sent_.fetch_add(1) + 1);
    conn_->deliver(stream_, std::move(message), [] { return true; });
  }

 private:
  // The POST's answers are computed; the session is idle from here on, even
  // before its client has read them, so that a client that goes on at once
  // finds it idle.
  void endUse() {
    if (inUse_.exchange(false) && session_) session_->endUse();
  }

  std::shared_ptr<HttpConnection> conn_;
  uint64_t stream_;
  std::shared_ptr<ListenerState> shared_;
  std::shared_ptr<HttpSession> session_;
  std::shared_ptr<HttpSession> transient_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> total_{~uint64_t{0}};  // set once every answer was sent
  std::atomic<bool> inUse_{true};
};

class DiscardSink : public Sink {
 public:
  void send(std::string) override {}
};

// The answer of a stateless request that asked for no notifications: one
// JSON object, which is the whole response.
class JsonSink : public Sink {
 public:
  JsonSink(std::shared_ptr<HttpConnection> conn, uint64_t stream) : conn_(std::move(conn)), stream_(stream) {}
  void send(std::string message) override { conn_->deliver(stream_, std::move(message)); }
  void notify(std::string) override {}

 private:
  std::shared_ptr<HttpConnection> conn_;
  uint64_t stream_;
};

}  // namespace

HttpConnection::Registration::~Registration() {
  if (registered) shared->remove(key);
}

HttpConnection::HttpConnection(Socket socket, std::shared_ptr<ListenerState> shared)
    : shared_(std::move(shared)), strand_(socket.get_executor()), sock_(std::move(socket)), timer_(strand_) {}

HttpConnection::~HttpConnection() = default;

void HttpConnection::start() {
  reg_.shared = shared_;
  reg_.key = shared_->add(weak_from_this());
  reg_.registered = true;
  beast::error_code ec;
  auto remote = sock_.remote_endpoint(ec);
  loopback_ = !ec && isLoopbackAddress(remote.address());
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
  asio::dispatch(strand_, [self = shared_from_this()] { self->readHeader(); });
}

void HttpConnection::shutdown() {
  asio::post(strand_, [self = shared_from_this()] { self->peerGone(); });
}

// ---- requests ----

void HttpConnection::readHeader() {
  if (mode_ == Mode::Closed) return;
  mode_ = Mode::Reading;
  session_.reset();
  keepAlive_ = true;
  isHead_ = false;
  expectContinue_ = false;
  parser_.emplace();
  parser_->header_limit(headerLimit);
  parser_->body_limit(bodyLimit);
  const Waits& waits = shared_->waits;
  if (buf_.size() > 0 || (waits.header.count() == 0 && waits.idle.count() == 0)) return readHead();
  // The head's time runs from its first byte, which only a read of our own
  // sees arrive; the head's read then starts from what it brought.
  setDeadline(waits.idle);
  sock_.async_read_some(buf_.prepare(beast::read_size(buf_, 65536)),
                        [self = shared_from_this()](beast::error_code ec, size_t n) {
                          if (self->mode_ == Mode::Closed) return;
                          self->buf_.commit(n);
                          if (ec) return self->closeSocket();
                          self->readHead();
                        });
}

void HttpConnection::readHead() {
  setDeadline(buf_.size() > 0 ? shared_->waits.header : std::chrono::nanoseconds(0));
  bhttp::async_read_header(sock_, buf_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
}

void HttpConnection::onHeader(beast::error_code ec) {
  if (mode_ == Mode::Closed) return;
  setDeadline(std::chrono::nanoseconds(0));
  if (ec) {
    if (auto r = replyToReadError(ec, false)) return reply(std::move(*r));
    return closeSocket();
  }
  auto& req = parser_->get();
  keepAlive_ = req.keep_alive();
  isHead_ = req.method() == bhttp::verb::head;
  chunked_ = req.version() >= 11;
  if (auto e = req.find(bhttp::field::expect); e != req.end())
    expectContinue_ = beast::iequals(e->value(), "100-continue");

  std::shared_ptr<HttpSession> hs;
  SessionLookup lookup = SessionLookup::NoHeader;
  if (auto id = req.find("Mcp-Session-Id"); id != req.end() && !id->value().empty()) {
    hs = shared_->sessions.find(std::string_view(id->value().data(), id->value().size()));
    lookup = hs ? SessionLookup::Known : SessionLookup::Unknown;
    if (hs) hs->touch();
  }
  Route route = routeHead({req.method(), req, loopback_, lookup}, shared_->access);
  switch (route.action) {
    case Route::Action::Reply: return reply(std::move(route.reply));
    case Route::Action::CloseSession: shared_->sessions.close(hs); return reply(std::move(route.reply));
    case Route::Action::OpenStream: return openStream(std::move(hs));
    case Route::Action::ReadBody:
      version_ = std::move(route.version);
      revision_ = route.revision;
      if (revision_ == Revision::Stateless) hs.reset();
      session_ = std::move(hs);
      return readBody();
  }
}

void HttpConnection::openStream(std::shared_ptr<HttpSession> hs) {
  uint64_t token = nextStreamId();
  std::weak_ptr<HttpConnection> weak = weak_from_this();
  auto claim = hs->claimStream(token, [weak, token] {
    if (auto c = weak.lock()) c->endStream(token);
  });
  if (auto refusal = replyToClaim(claim)) return reply(std::move(*refusal));
  if (!parser_->is_done()) keepAlive_ = false;  // a GET with a body: not worth keeping
  session_ = std::move(hs);
  stream_ = token;
  startStream(Mode::GetStream, {});
  pump();
}

void HttpConnection::readBody() {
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

void HttpConnection::onBody(beast::error_code ec) {
  if (mode_ == Mode::Closed) return;
  if (ec) return reply(std::move(*replyToReadError(ec, true)));
  servePost(std::move(parser_->get().body()));
}

void HttpConnection::servePost(std::string body) {
  if (revision_ == Revision::Stateless) return serveStateless(body);
  if (revision_ == Revision::Undecided)
    return reply(refuseStrayStateless(body, parser_->get()).value_or(sessionVersionRefusal()));
  if (!session_)
    if (auto r = refuseStrayStateless(body, parser_->get())) return reply(std::move(*r));
  auto plan = routeBody(body, version_);
  if (!plan) return reply(std::move(plan.error()));
  auto ps = sessionForPost(shared_->sessions, std::move(session_), plan->initializes);
  if (!ps) return reply(std::move(ps.error()));
  session_ = std::move(ps->session);

  if (!plan->hasRequest) {
    session_->session().accept(std::move(plan->frame), std::make_shared<DiscardSink>());
    if (ps->transient) shared_->sessions.close(ps->transient);
    return reply({202});
  }

  stream_ = nextStreamId();
  frameStop_ = std::stop_source();
  auto sink =
      std::make_shared<StreamSink>(shared_from_this(), stream_, shared_, session_, std::move(ps->transient));
  startStream(Mode::PostStream, plan->initializes ? session_->id() : std::string());
  // The head of the response goes out with the first answer: a client learns
  // nothing from it earlier, and it saves a write per request.
  auto hs = session_;
  hs->session().accept(std::move(plan->frame), std::move(sink), frameStop_.get_token());
}

// A stateless request runs in the listener's stateless session and is answered on
// this connection alone: one JSON object, or an event stream when it asked
// for notifications. Its client closing the connection cancels it.
void HttpConnection::serveStateless(std::string_view body) {
  auto plan = routeStatelessBody(body, parser_->get());
  if (!plan) return reply(std::move(plan.error()));
  // The revision defines no notification over HTTP: cancelling is closing
  // the response, and a notification here could reach another client's
  // request of the same id.
  if (!plan->hasRequest) return reply({202});
  stream_ = nextStreamId();
  frameStop_ = std::stop_source();
  std::shared_ptr<Sink> sink;
  if (plan->stream) {
    sink = std::make_shared<StreamSink>(shared_from_this(), stream_, shared_, nullptr, nullptr);
    startStream(Mode::PostStream, {});
  } else {
    sink = std::make_shared<JsonSink>(shared_from_this(), stream_);
    mode_ = Mode::PostJson;
    parser_.reset();
    if (buf_.size() == 0) buf_.shrink_to_fit();
    watchPeer();
  }
  shared_->stateless->accept(std::move(plan->frame), std::move(sink), frameStop_.get_token());
}

// ---- plain answers ----

void HttpConnection::reply(Reply r) {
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

void HttpConnection::writeReply(Reply r) {
  const bool close = r.close || !keepAlive_;
  std::string& out = writingReply_;
  out.clear();
  out += cat("HTTP/1.1 ", r.status, " ");
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(r.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  std::string& body = writingBody_;
  body.clear();
  if (r.json) {
    body = std::move(r.text);
    out += "Content-Type: application/json\r\n";
  } else if (!r.text.empty()) {
    body = std::move(r.text);
    body += '\n';
    out += "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
  }
  if (r.status != 204) out += cat("Content-Length: ", body.size(), "\r\n");
  out += r.extraHeaders;
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (isHead_) body.clear();
  const bool linger = r.close;
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::buffer(body)};
  asio::async_write(sock_, bufs, [self = shared_from_this(), close, linger](beast::error_code ec, size_t) {
    // An idle connection holds no answer.
    self->writingBody_ = std::string();
    if (self->mode_ == Mode::Closed) return;
    if (ec) return self->closeSocket();
    if (close) return self->closeGracefully(linger);
    self->readHeader();
  });
}

void HttpConnection::closeGracefully(bool linger) {
  if (!linger) return closeSocket();
  beast::error_code ec;
  sock_.shutdown(asio::socket_base::shutdown_send, ec);
  lingerBuf_ = std::make_unique<char[]>(lingerBufSize);
  lingerTimer_ = std::make_unique<asio::steady_timer>(strand_, lingerTime);
  lingerTimer_->async_wait([self = shared_from_this()](beast::error_code) { self->closeSocket(); });
  lingerRead();
}

void HttpConnection::lingerRead() {
  sock_.async_read_some(asio::buffer(lingerBuf_.get(), lingerBufSize),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec || self->mode_ == Mode::Closed) return self->closeSocket();
                          self->lingerRead();
                        });
}

void HttpConnection::closeSocket() {
  if (mode_ == Mode::Closed) return;
  mode_ = Mode::Closed;
  monitor_.forget();
  beast::error_code ec;
  sock_.shutdown(asio::socket_base::shutdown_both, ec);
  sock_.close(ec);
  timer_.cancel();
  if (lingerTimer_) lingerTimer_->cancel();
  // The parser, the read buffer and the bytes of a write in flight stay: an
  // operation still in flight uses them until it completes with its error.
  events_.clear();
}

// ---- event streams ----

void HttpConnection::startStream(Mode mode, std::string_view sessionHeader) {
  mode_ = mode;
  events_.start(chunked_, sessionHeader);
  // Nothing more is read while the stream lasts: an idle stream keeps no
  // parser and no read buffer.
  parser_.reset();
  if (buf_.size() == 0) buf_.shrink_to_fit();
  watchPeer();
}

// Always posted, also from the strand itself: the end of a stream must never
// overtake an answer that another thread posted just before it.
void HttpConnection::deliver(uint64_t stream, std::string message, std::function<bool()> isLast) {
  asio::post(strand_, [self = shared_from_this(), stream, m = std::move(message),
                       isLast = std::move(isLast)]() mutable {
    self->queueEvent(stream, std::move(m), isLast && isLast());
  });
}

void HttpConnection::endStream(uint64_t stream) {
  asio::post(strand_, [self = shared_from_this(), stream] { self->finishStream(stream); });
}

void HttpConnection::queueEvent(uint64_t stream, std::string message, bool last) {
  if (mode_ == Mode::PostJson && stream == stream_) {
    monitor_.stop(sock_);
    mode_ = Mode::Replying;
    return writeReply(Reply{200, std::move(message), {}, false, true});
  }
  if (stream != stream_ || !streaming() || !events_.open()) return;
  events_.push(std::move(message), last);
  pump();
}

void HttpConnection::finishStream(uint64_t stream) {
  if (stream != stream_ || !streaming() || !events_.open()) return;
  events_.finish();
  pump();
}

void HttpConnection::pump() {
  if (writing_ || !streaming()) return;
  const bool endBefore = events_.endTaken();
  auto bufs = events_.takeWrite();
  if (bufs.empty()) {
    if (!endBefore && events_.endTaken()) streamEnded();
    return;
  }
  writing_ = true;
  asio::async_write(sock_, bufs,
                    [self = shared_from_this()](beast::error_code ec, size_t) { self->onStreamWrite(ec); });
}

void HttpConnection::onStreamWrite(beast::error_code ec) {
  writing_ = false;
  events_.written();
  if (!streaming()) return;
  if (ec) return peerGone();
  if (events_.endTaken()) return streamEnded();
  pump();
}

void HttpConnection::streamEnded() {
  monitor_.stop(sock_);
  if (mode_ == Mode::GetStream && session_) session_->releaseStream(stream_);
  session_.reset();
  mode_ = Mode::Replying;
  if (!chunked_ || !keepAlive_) return closeGracefully(false);
  readHeader();
}

void HttpConnection::watchPeer() {
  monitor_.start(sock_, [self = shared_from_this()](PeerMonitor::Seen seen, bool current) {
    if (self->mode_ == Mode::Closed || seen != PeerMonitor::Seen::Gone) return;
    // The peer is gone. Even when the stream ended meanwhile and a read of
    // the next request is pending, this must act: the reactor reports the
    // end of input once, this peek took it, and the pending read would wait
    // forever.
    if (current || (self->mode_ == Mode::Reading && self->buf_.size() == 0)) self->peerGone();
  });
}

// ---- deadlines ----

void HttpConnection::setDeadline(std::chrono::nanoseconds d) {
  if (d.count() == 0) {
    due_ = Clock::time_point::max();
    return;
  }
  due_ = Clock::now() + d;
  if (timerPending_ && timerAt_ <= due_) return;
  startTimer();
}

void HttpConnection::startTimer() {
  timerPending_ = true;
  timerAt_ = due_;
  timer_.expires_at(due_);
  timer_.async_wait([weak = weak_from_this(), gen = ++timerGen_](beast::error_code) {
    auto self = weak.lock();
    // A wait that a nearer deadline replaced, or the connection's close, ends
    // here.
    if (!self || gen != self->timerGen_) return;
    self->onTimer();
  });
}

void HttpConnection::onTimer() {
  timerPending_ = false;
  if (mode_ != Mode::Reading || due_ == Clock::time_point::max()) return;
  if (Clock::now() < due_) return startTimer();
  // The client let its wait pass: nothing is answered, as for a client that
  // went away.
  closeSocket();
}

void HttpConnection::peerGone() {
  if (mode_ == Mode::Closed) return;
  if (mode_ == Mode::PostStream || mode_ == Mode::PostJson) frameStop_.request_stop();
  if (mode_ == Mode::GetStream && session_) session_->releaseStream(stream_);
  session_.reset();
  closeSocket();
}

}  // namespace kestrova::mcp::http
