/*
 * Frames answers as server-sent events and peeks at the socket for a departing client. After
 * start(), push() queues events; takeWrite() hands all of them to one write as buffers that point
 * into the stream's own strings, and written() must follow that write before the next takeWrite().
 * Nothing here locks except the atomic id counter, so a stream's calls have to be serialized, as
 * pump() and its callers do on the strand.
 */
#include "mcp/http/event_stream.hpp"

#include <atomic>
#include <boost/asio/error.hpp>

#include "base/strings.hpp"

namespace kestrova::mcp::http {
namespace {

namespace asio = boost::asio;

constexpr std::string_view eventHead = "event: message\ndata: ";
constexpr std::string_view eventTailChunked = "\n\n\r\n";
constexpr std::string_view eventTailPlain = "\n\n";
constexpr std::string_view lastChunk = "0\r\n\r\n";

std::string chunkPrefix(size_t n) {
  char buf[20];
  size_t i = sizeof buf;
  // Digits fill the buffer from its end; testing n afterwards gives zero one digit too.
  do {
    buf[--i] = base::hexLower[n & 15];
    n >>= 4;
  } while (n);
  std::string out(buf + i, sizeof buf - i);
  out += "\r\n";
  return out;
}

std::atomic<uint64_t> streamCounter{0};

}  // namespace

uint64_t nextStreamId() { return streamCounter.fetch_add(1, std::memory_order_relaxed) + 1; }

void EventStream::start(bool chunked, std::string_view sessionId) {
  clear();
  chunked_ = chunked;
  started_ = true;
  if (sessionId.empty()) {
    head_ = eventStreamHead(chunked);
  } else {
    ownHead_ = eventStreamHead(chunked, sessionId);
    head_ = ownHead_;
  }
}

void EventStream::push(EncodedAnswer message, bool last) {
  if (!open()) return;
  Event e;
  // The size leaves out the CRLF that closes the chunk: a 10-byte message gives 21 + 10 + 2 = 33,
  // written as 21 in hex.
  if (chunked_) e.prefix = chunkPrefix(eventHead.size() + message.size() + eventTailPlain.size());
  e.prefix += eventHead;
  e.json = std::move(message);
  queue_.push_back(std::move(e));
  if (last) done_ = true;
}

std::vector<asio::const_buffer> EventStream::takeWrite() {
  writing_.clear();
  // All events move before any buffer is made, since a growing vector would relocate strings
  // already pointed to.
  while (!queue_.empty()) {
    writing_.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  const bool sendEnd = started_ && done_ && !endTaken_;
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(16 + 5 * writing_.size());
  // The head goes out in the same write as the first events.
  if (started_ && !headTaken_) bufs.push_back(asio::buffer(head_));
  for (const Event& e : writing_) {
    bufs.push_back(asio::buffer(e.prefix));
    bufs.push_back(asio::buffer(e.json.text));
    if (!e.json.lasting.empty()) bufs.push_back(asio::buffer(e.json.lasting));
    if (!e.json.rest.empty()) bufs.push_back(asio::buffer(e.json.rest));
    bufs.push_back(asio::buffer(chunked_ ? eventTailChunked : eventTailPlain));
  }
  if (sendEnd && chunked_) bufs.push_back(asio::buffer(lastChunk));
  headTaken_ = started_;
  if (sendEnd) endTaken_ = true;
  return bufs;
}

size_t EventStream::written() {
  size_t n = 0;
  for (const Event& e : writing_) n += e.json.size();
  writing_.clear();
  if (headTaken_) {
    // Swapping gives the memory back, which clear() need not do.
    std::string().swap(ownHead_);
    head_ = {};
  }
  return n;
}

// Leaves writing_ alone, as a pending write may still point into it.
void EventStream::clear() {
  started_ = false;
  headTaken_ = false;
  done_ = false;
  endTaken_ = false;
  queue_.clear();
}

// The handler keeps a bare this, so the callback must keep the monitor's owner alive, as
// watchPeer() does with self.
void PeerMonitor::start(Socket& sock, std::function<void(Seen, bool)> then) {
  uint64_t gen = ++gen_;
  watching_ = true;
  sock.async_receive(asio::buffer(&peek_, 1), asio::socket_base::message_peek,
                     [this, gen, then = std::move(then)](boost::system::error_code ec, size_t n) {
                       // After start() makes gen 1 and stop() makes it 2, the old peek's
                       // completion is not current and leaves watching_ untouched.
                       const bool current = gen == gen_;
                       if (current) watching_ = false;
                       Seen seen = Seen::Gone;
                       if (ec == asio::error::operation_aborted)
                         seen = Seen::Cancelled;
                       else if (!ec && n > 0)
                         seen = Seen::Data;
                       then(seen, current);
                     });
}

void PeerMonitor::stop(Socket& sock) {
  // Without a pending peek, cancelling would hit other operations on the socket, such as a read.
  if (!watching_) return;
  forget();
  boost::system::error_code ec;
  sock.cancel(ec);
}

void PeerMonitor::forget() {
  ++gen_;
  watching_ = false;
}

}  // namespace kestrova::mcp::http
