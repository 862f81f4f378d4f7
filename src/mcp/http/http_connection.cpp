#include "mcp/http/http_connection.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>

#include "mcp/http/bearer_answers.hpp"

namespace kestrova::mcp::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

// Generous for any real client, small enough that a flood of header bytes
// is refused early.
constexpr size_t headerLimit = 64 * 1024;
// The first read of a request: room for a head with an access token. An
// idle keep-alive connection holds this much while it waits.
constexpr size_t firstReadBytes = 2048;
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

bool isLoopbackAddress(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

}  // namespace

HttpConnection::Registration::~Registration() {
  if (registered) shared->remove(key);
}

HttpConnection::HttpConnection(Socket socket, std::shared_ptr<ListenerState> shared)
    : shared_(std::move(shared)),
      strand_(socket.get_executor()),
      socket_(std::move(socket)),
      deadline_(strand_) {}

HttpConnection::~HttpConnection() = default;

void HttpConnection::start() {
  reg_.shared = shared_;
  reg_.key = shared_->add(weak_from_this());
  reg_.registered = true;
  beast::error_code ec;
  auto remote = socket_.remote_endpoint(ec);
  loopback_ = !ec && isLoopbackAddress(remote.address());
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  deadline_.start(weak_from_this(), [this] { onDeadline(); });
  asio::dispatch(strand_, [self = shared_from_this()] { self->readHeader(); });
}

void HttpConnection::shutdown() {
  asio::post(strand_, [self = shared_from_this()] { self->peerGone(); });
}

void HttpConnection::drain() {
  asio::post(strand_, [self = shared_from_this()] {
    // A request partly read is dropped with its connection: it was not
    // taken, and its client learns so as from any closed connection.
    if (self->mode_ == Mode::Reading) return self->peerGone();
    if (self->mode_ == Mode::GetStream) self->finishStream(self->stream_);
  });
}

// ---- requests ----

void HttpConnection::readHeader() {
  if (mode_ == Mode::Closed) return;
  // A stopping server takes no further request.
  if (shared_->draining()) return closeSocket();
  mode_ = Mode::Reading;
  session_.reset();
  caller_.reset();
  keepAlive_ = true;
  isHead_ = false;
  expectContinue_ = false;
  bodyLate_ = false;
  headFields_.reset();
  parser_.emplace();
  parser_->header_limit(headerLimit);
  parser_->body_limit(bodyLimit);
  const Waits& waits = shared_->waits;
  if (buf_.size() > 0) return readHead();
  // The head's time runs from its first byte, which only a read of our own
  // sees arrive; the head's read then starts from what it brought. Either
  // wait passed closes without an answer.
  if (waits.header.count() != 0 || waits.idle.count() != 0) deadline_.expireAfter(waits.idle);
  awaitFirstBytes();
}

// A head with a bearer token (an access token is a kilobyte) comes whole
// in the first read: a read sized by an empty buffer takes 512 bytes and
// left the rest to a second read and a second parse.
void HttpConnection::awaitFirstBytes() {
  socket_.async_read_some(buf_.prepare(std::max(beast::read_size(buf_, 65536), firstReadBytes)),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            if (self->mode_ == Mode::Closed) return;
                            self->deadline_.clear();
                            self->buf_.commit(n);
                            if (ec) return self->closeSocket();
                            self->readHead();
                          });
}

// Parses what is already read, for as much as the parser wants now: the head,
// or (eager) the whole request. True when it has that, or failed with `ec`;
// false when it needs input still to come.
bool HttpConnection::parseBuffered(beast::error_code& ec) {
  auto satisfied = [this] { return parser_->eager() ? parser_->is_done() : parser_->is_header_done(); };
  while (!satisfied() && buf_.size() > 0) {
    const size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
    if (used == 0) break;
  }
  return satisfied();
}

void HttpConnection::readHead() {
  // A head that came whole with the first read is taken without another
  // operation: most requests arrive in one piece.
  beast::error_code ec;
  if (parseBuffered(ec)) return onHeader(ec);
  deadline_.expireAfter(buf_.size() > 0 ? shared_->waits.header : std::chrono::nanoseconds(0));
  bhttp::async_read_header(socket_, buf_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
}

void HttpConnection::onHeader(beast::error_code ec) {
  if (mode_ == Mode::Closed) return;
  deadline_.clear();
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

  const AccessPolicy& access = shared_->access;
  headFields_ = std::make_unique<HeadFields>(req);
  const HeadFields& fields = *headFields_;
  if (auto refusal = admitHead({req.method(), req, loopback_, SessionLookup::NoHeader, &fields}, access)) {
    if (refusal->status == 401) {
      const bool given = fields.authorization.has_value();
      tellRefusal(given ? Refusal::Reason::InvalidToken : Refusal::Reason::MissingToken, 401, nullptr, {});
    }
    return reply(std::move(*refusal));
  }
  if (!access.resourceMetadata.paths.empty())
    if (auto r = metadataReply(req.method(), targetPath({req.target().data(), req.target().size()}),
                               access.resourceMetadata))
      return reply(std::move(*r));
  if (access.authenticator) return authenticate();
  route();
}

// The authenticator's verdict comes on this strand: at once, as part of
// check(), for a token it knows; otherwise later, posted from whichever
// thread reached it. Meanwhile the connection reads nothing, and the head's
// wait bounds how long it waits.
void HttpConnection::authenticate() {
  auto& req = parser_->get();
  std::vector<std::string_view> values;
  auto [b, e] = req.equal_range(bhttp::field::authorization);
  for (auto it = b; it != e; ++it) values.emplace_back(it->value().data(), it->value().size());
  // Which of two a gateway in front acted on is not known: neither is taken.
  verdictDue_ = true;
  if (values.size() > 1)
    return onVerdict(
        AuthVerdict{AuthVerdict::Kind::InvalidToken, nullptr, "more than one Authorization header"});
  shared_->access.authenticator->check(values, [self = shared_from_this()](AuthVerdict v) mutable {
    auto& strand = self->strand_;
    asio::dispatch(strand,
                   [self = std::move(self), v = std::move(v)]() mutable { self->onVerdict(std::move(v)); });
  });
  if (verdictDue_ && mode_ != Mode::Closed) deadline_.expireAfter(shared_->waits.header);
}

void HttpConnection::onVerdict(AuthVerdict v) {
  if (mode_ == Mode::Closed) return;
  if (!verdictDue_) return;  // a second answer to one check
  verdictDue_ = false;
  deadline_.clear();
  if (v.kind != AuthVerdict::Kind::Admitted) {
    Reply r = refusalReply(v.kind, shared_->access.resourceMetadata);
    tellRefusal(refusalReason(v.kind), r.status,
                v.kind == AuthVerdict::Kind::InsufficientScope ? std::move(v.caller) : nullptr, v.reason);
    return reply(std::move(r));
  }
  caller_ = std::move(v.caller);
  route();
}

void HttpConnection::tellRefusal(Refusal::Reason reason, unsigned status, model::CallerRef caller,
                                 std::string_view detail) {
  if (!shared_->refusals) return;
  auto& req = parser_->get();
  Refusal r;
  r.reason = reason;
  r.status = status;
  r.caller = std::move(caller);
  r.detail = detail;
  r.verb = std::string_view(req.method_string().data(), req.method_string().size());
  r.path = targetPath(std::string_view(req.target().data(), req.target().size()));
  if (auto id = req.find("Mcp-Session-Id"); id != req.end())
    r.sessionId = std::string_view(id->value().data(), id->value().size());
  shared_->refusals->refused(r);
}

void HttpConnection::route() {
  auto& req = parser_->get();
  std::shared_ptr<HttpSession> hs;
  SessionLookup lookup = SessionLookup::NoHeader;
  if (const auto& id = headFields_->sessionId; id && !id->empty()) {
    hs = shared_->sessions.find(*id);
    // Another user's session is answered as one that does not exist.
    if (hs && !hs->admits(caller_.get())) hs.reset();
    lookup = hs ? SessionLookup::Known : SessionLookup::Unknown;
    if (hs) hs->touch();
  }
  Route route = routeAdmitted({req.method(), req, loopback_, lookup, headFields_.get()});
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

void HttpConnection::readBody() {
  if (parser_->is_done()) return onBody({});
  // A client that expects "100 Continue" gets it before its body is read,
  // even when the body came already.
  if (!expectContinue_) {
    parser_->eager(true);
    beast::error_code ec;
    if (parseBuffered(ec)) return onBody(ec);
  }
  // The body's time runs from the end of its head: a body sent a byte at a
  // time would otherwise hold the connection, and a slot of the
  // connection limit, for as long as its client likes. A body that came
  // with its head, as most do, sets no deadline: that would cost a timer
  // operation per request.
  bodyDue_ = true;
  deadline_.expireAfter(shared_->waits.body);
  auto self = shared_from_this();
  auto read = [self] {
    // The deadline may have passed while "100 Continue" went out, too late
    // to cancel its write.
    if (self->bodyLate_) return self->onBody(boost::asio::error::operation_aborted);
    bhttp::async_read(self->socket_, self->buf_, *self->parser_,
                      [self](beast::error_code ec, size_t) { self->onBody(ec); });
  };
  if (!expectContinue_) return read();
  expectContinue_ = false;
  asio::async_write(socket_, asio::buffer(continueResponse()), [self, read](beast::error_code ec, size_t) {
    if (ec || self->mode_ == Mode::Closed) return self->closeSocket();
    read();
  });
}

void HttpConnection::onBody(beast::error_code ec) {
  if (mode_ == Mode::Closed) return;
  deadline_.clear();
  bodyDue_ = false;
  if (ec && bodyLate_) return reply(Reply{408, "request body not received in time", {}, true});
  if (ec) return reply(std::move(*replyToReadError(ec, true)));
  servePost(std::move(parser_->get().body()));
}

// A client that lets a deadline pass is closed without an answer, as one
// that went away: the read under way ends with the socket. Only a late body
// is answered (408, or the answer it was being dropped for), as nothing of
// an answer went out yet: its read is cancelled, and its end replies.
void HttpConnection::onDeadline() {
  if (!bodyDue_) return closeSocket();
  bodyLate_ = true;
  beast::error_code ec;
  socket_.cancel(ec);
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
      bodyDue_ = true;
      deadline_.expireAfter(shared_->waits.body);
      bhttp::async_read(socket_, buf_, *parser_,
                        [self = shared_from_this(), r = std::move(r)](beast::error_code ec, size_t) mutable {
                          if (self->mode_ == Mode::Closed) return;
                          self->deadline_.clear();
                          self->bodyDue_ = false;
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
  const bool linger = r.close;
  replying_.emplace(plainResponse(std::move(r), close, isHead_));
  // Head and body in one write; the body is not copied.
  asio::async_write(socket_, replying_->buffers(),
                    [self = shared_from_this(), close, linger](beast::error_code ec, size_t) {
                      self->replying_.reset();
                      if (self->mode_ == Mode::Closed) return;
                      if (ec) return self->closeSocket();
                      if (close) return self->closeGracefully(linger);
                      self->readHeader();
                    });
}

void HttpConnection::closeGracefully(bool linger) {
  if (!linger) return closeSocket();
  beast::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  lingerBuf_ = std::make_unique<char[]>(lingerBufSize);
  // One deadline for all of the lingering; the read it ends closes.
  deadline_.expireAfter(lingerTime);
  lingerRead();
}

void HttpConnection::lingerRead() {
  socket_.async_read_some(asio::buffer(lingerBuf_.get(), lingerBufSize),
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
  socket_.shutdown(asio::socket_base::shutdown_both, ec);
  socket_.close(ec);
  deadline_.cancel();
  // A batch held back for this client's reading is ended: nothing of it that
  // was not started will be.
  bool held;
  {
    std::lock_guard lock(holdMu_);
    closed_ = true;
    held = resume_ != nullptr;
  }
  if (held) {
    frameStop_.request_stop();
    resumeHeld();
  }
  // The parser, the read buffer and the bytes of a write in flight stay: an
  // operation still in flight uses them until it completes with its error.
  events_.clear();
}

void HttpConnection::peerGone() {
  if (mode_ == Mode::Closed) return;
  if (mode_ == Mode::PostStream || mode_ == Mode::PostJson) frameStop_.request_stop();
  if (mode_ == Mode::GetStream && session_) session_->releaseStream(stream_);
  session_.reset();
  closeSocket();
}

}  // namespace kestrova::mcp::http
