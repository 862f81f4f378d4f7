#pragma once

// The writing side of an event stream: the response head, one event per
// message (chunked on HTTP/1.1), the end of the stream, and the messages
// waiting while a write is under way. Also the watch that notices a client
// that goes away while its stream is written and nothing is read.

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/answer.hpp"
#include "mcp/http/responses.hpp"
#include "net/socket_types.hpp"

namespace kestrova::mcp::http {

using net::Socket;
using net::Strand;

// A new stream's identifier, unique across connections: a session's
// standalone stream slot is claimed by one.
uint64_t nextStreamId();

class EventStream {
 public:
  // A new stream; `sessionId` (when not empty) is named in the head.
  void start(bool chunked, std::string_view sessionId);
  // False once the stream has its end, or was never started.
  bool open() const { return started_ && !done_; }

  // Queues one message; with `last` the stream ends after it.
  void push(EncodedAnswer message, bool last);
  void finish() { done_ = true; }

  // The bytes of the next write: the head if not yet sent, every queued
  // event, and the end once it is due. They stay valid until written().
  std::vector<boost::asio::const_buffer> takeWrite();
  // The write is done; returns the size of the messages it carried.
  size_t written();
  // The end of the stream has been taken into a write.
  bool endTaken() const { return endTaken_; }

  void clear();

 private:
  struct Event {
    std::string prefix;  // chunk size and "event: message\ndata: "
    EncodedAnswer json;
  };

  bool chunked_ = true;
  bool started_ = false;
  // The head: a shared one, or ownHead_ when it names a session, which
  // lives while the head is written: an idle stream keeps none.
  std::string_view head_;
  std::string ownHead_;
  bool headTaken_ = false;
  bool done_ = false;
  bool endTaken_ = false;
  std::deque<Event> queue_;
  std::vector<Event> writing_;
};

// While a stream is written nothing is read, yet a client that goes away
// must be noticed at once: its requests are cancelled. A peek of one byte
// notices the end of input (or a reset) without taking any of a request the
// client may already have sent on.
class PeerMonitor {
 public:
  enum class Seen { Cancelled, Data, Gone };
  // `then` runs on the socket's strand with what the peek saw; `current`
  // tells whether no stop() or start() came since.
  void start(Socket& sock, std::function<void(Seen seen, bool current)> then);
  // Cancels the peek; nothing else may be pending on the socket.
  void stop(Socket& sock);
  // The socket is closing: whatever the pending peek reports is stale.
  void forget();

 private:
  uint64_t gen_ = 0;
  bool watching_ = false;
  char peek_ = 0;
};

}  // namespace kestrova::mcp::http
