// A connection's event streams: the GET that opens a session's standalone
// stream, the answers handed over from the request handlers' threads, their
// writes one after the other, the stream's end, and the watch for a client
// that goes away meanwhile.

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>

#include "mcp/http/http_connection.hpp"

namespace kestrova::mcp::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

}  // namespace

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

void HttpConnection::startStream(Mode mode, std::string_view sessionHeader) {
  events_.start(chunked_, sessionHeader);
  awaitAnswers(mode);
}

// Nothing more is read until the answers are written: a connection waiting
// for them (an idle stream above all) keeps no parser and no read buffer,
// and only watches for its client going away.
void HttpConnection::awaitAnswers(Mode mode) {
  mode_ = mode;
  headFields_.reset();
  parser_.reset();
  if (buf_.size() == 0) buf_.shrink_to_fit();
  watchPeer();
}

// Always posted, also from the strand itself: the end of a stream must never
// overtake an answer that another thread posted just before it.
void HttpConnection::deliver(uint64_t stream, EncodedAnswer message, std::function<bool()> isLast) {
  if (shared_->maxPendingBytes != 0) pending_.fetch_add(message.size(), std::memory_order_relaxed);
  asio::post(strand_, [self = shared_from_this(), stream, m = std::move(message),
                       isLast = std::move(isLast)]() mutable {
    self->queueEvent(stream, std::move(m), isLast && isLast());
  });
}

void HttpConnection::endStream(uint64_t stream) {
  asio::post(strand_, [self = shared_from_this(), stream] { self->finishStream(stream); });
}

void HttpConnection::queueEvent(uint64_t stream, EncodedAnswer message, bool last) {
  // A plain answer is the only one of its request: nothing is held back
  // behind it, and it counts no longer.
  if (mode_ == Mode::PostJson && stream == stream_) {
    released(message.size());
    monitor_.stop(socket_);
    mode_ = Mode::Replying;
    Reply r{200, std::move(message.text), {}, false, true};
    r.lasting = message.lasting;
    r.rest = std::move(message.rest);
    return writeReply(std::move(r));
  }
  if (stream != stream_ || !streaming() || !events_.open()) return released(message.size());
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
  asio::async_write(socket_, bufs,
                    [self = shared_from_this()](beast::error_code ec, size_t) { self->onStreamWrite(ec); });
}

void HttpConnection::onStreamWrite(beast::error_code ec) {
  writing_ = false;
  released(events_.written());
  if (!streaming()) return;
  if (ec) return peerGone();
  if (events_.endTaken()) return streamEnded();
  pump();
}

void HttpConnection::streamEnded() {
  monitor_.stop(socket_);
  if (mode_ == Mode::GetStream && session_) session_->releaseStream(stream_);
  session_.reset();
  mode_ = Mode::Replying;
  if (!chunked_ || !keepAlive_) return closeGracefully(false);
  readHeader();
}

bool HttpConnection::holdBack(std::function<void()> resume) {
  std::lock_guard lock(holdMu_);
  if (closed_) return false;
  // Set before the count is looked at, as released() lowers the count
  // before it looks at this: one of the two sees the other.
  held_ = true;
  if (pending_.load() <= shared_->maxPendingBytes) {
    held_ = false;
    return false;
  }
  resume_ = std::move(resume);
  return true;
}

void HttpConnection::released(size_t n) {
  const size_t max = shared_->maxPendingBytes;
  if (max == 0 || n == 0) return;
  if (pending_.fetch_sub(n) - n > max || !held_.load()) return;
  resumeHeld();
}

// The batch goes on from the strand, never from inside a write's completion
// or holdBack().
void HttpConnection::resumeHeld() {
  std::function<void()> resume;
  {
    std::lock_guard lock(holdMu_);
    held_ = false;
    resume = std::move(resume_);
    resume_ = nullptr;
  }
  if (resume) asio::post(strand_, std::move(resume));
}

void HttpConnection::watchPeer() {
  monitor_.start(socket_, [self = shared_from_this()](PeerMonitor::Seen seen, bool current) {
    if (self->mode_ == Mode::Closed || seen != PeerMonitor::Seen::Gone) return;
    // The peer is gone. Even when the stream ended meanwhile and a read of
    // the next request is pending, this must act: the reactor reports the
    // end of input once, this peek took it, and the pending read would wait
    // forever.
    if (current || (self->mode_ == Mode::Reading && self->buf_.size() == 0)) self->peerGone();
  });
}

}  // namespace kestrova::mcp::http
