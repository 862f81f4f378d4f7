#pragma once

// One HTTP/1.1 connection of the Streamable HTTP transport: reading
// requests, carrying out what routing decided, writing answers and event
// streams, and closing. Everything it does runs on its strand of the
// server's few I/O threads; the messages of a stream come from the request
// handlers' threads. A connection waiting for a client, or holding an idle
// standalone stream, costs no thread. While it waits for a request, the
// listener's waits bound how long.
//
// Its steps are in three files: http_connection.cpp reads, routes, answers
// plainly and closes; serve_post.cpp serves a POST whose body is read;
// event_pump.cpp writes event streams.

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "mcp/answer.hpp"
#include "mcp/http/authenticator.hpp"
#include "mcp/http/event_stream.hpp"
#include "mcp/http/listener_state.hpp"
#include "mcp/http/responses.hpp"
#include "mcp/http/routing.hpp"
#include "mcp/http/session_table.hpp"
#include "net/operation_deadline.hpp"

namespace kestrova::mcp::http {

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(Socket socket, std::shared_ptr<ListenerState> shared);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void start();
  // Closes the connection and cancels what it runs; from any thread.
  void shutdown();
  // Closes the connection if it waits for a request, ends its standalone
  // stream, and leaves answers being written to finish; from any thread.
  void drain();

  // Entry points for the answers of a stream, from any thread.
  // `isLast` (optional, run on the strand) tells whether it is the stream's
  // last message, so that the stream's end can leave with it.
  void deliver(uint64_t stream, EncodedAnswer message, std::function<bool()> isLast = {});
  void endStream(uint64_t stream);

  // Back-pressure on a batch (Sink::full, Sink::holdBack), from any thread:
  // whether the answers handed over and not yet written pass the listener's
  // bound, and keeping the batch's resumption until they no longer do.
  bool full() const {
    const size_t max = shared_->maxPendingBytes;
    return max != 0 && pending_.load(std::memory_order_relaxed) > max;
  }
  bool holdBack(std::function<void()> resume);

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  // PostJson: a stateless request is being answered with one JSON object.
  enum class Mode { Reading, Replying, PostStream, PostJson, GetStream, Closed };

  // Deregisters from the listener last of all, after the socket is gone.
  struct Registration {
    std::shared_ptr<ListenerState> shared;
    uint64_t key = 0;
    bool registered = false;
    ~Registration();
  };

  // Reading, plain answers and closing (http_connection.cpp).
  void readHeader();
  void awaitFirstBytes();
  void readHead();
  bool parseBuffered(boost::beast::error_code& ec);
  void onHeader(boost::beast::error_code ec);
  void authenticate();
  void onVerdict(AuthVerdict v);
  void route();
  void tellRefusal(Refusal::Reason reason, unsigned status, model::CallerRef caller, std::string_view detail);
  void readBody();
  void onBody(boost::beast::error_code ec);
  void onDeadline();
  void reply(Reply r);
  void writeReply(Reply r);
  void closeGracefully(bool linger);
  void lingerRead();
  void closeSocket();
  void peerGone();

  // A POST whose body is read (serve_post.cpp).
  void servePost(std::string body);
  void serveStateless(std::string_view body);
  void nameCaller(Frame& frame) const;

  // Event streams (event_pump.cpp).
  void openStream(std::shared_ptr<HttpSession> hs);
  bool streaming() const { return mode_ == Mode::PostStream || mode_ == Mode::GetStream; }
  void startStream(Mode mode, std::string_view sessionHeader);
  void awaitAnswers(Mode mode);
  void queueEvent(uint64_t stream, EncodedAnswer message, bool last);
  void finishStream(uint64_t stream);
  void pump();
  void onStreamWrite(boost::beast::error_code ec);
  void streamEnded();
  void watchPeer();
  // Answers of `n` bytes were written, or dropped.
  void released(size_t n);
  void resumeHeld();

  Registration reg_;  // first member: destroyed last
  std::shared_ptr<ListenerState> shared_;
  Strand strand_;
  Socket socket_;
  // Of the read that waits for the client: the next request, its head, its
  // body, the lingering before a close. Its passing closes the socket, or
  // for a body (bodyDue_) ends the read so that 408 can go out.
  net::OperationDeadline deadline_;
  bool bodyDue_ = false;
  bool bodyLate_ = false;
  boost::beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  // The parsed head's fields, walked once for its admission and its route;
  // views into parser_, reset with it.
  std::unique_ptr<HeadFields> headFields_;
  bool loopback_ = false;
  Mode mode_ = Mode::Reading;

  // The request being served.
  bool keepAlive_ = true;
  bool isHead_ = false;
  bool expectContinue_ = false;
  bool chunked_ = true;
  std::string version_;  // Mcp-Protocol-Version, defaulted
  Revision revision_ = Revision::SessionBased;
  std::shared_ptr<HttpSession> session_;
  // Who the authenticator found the request to come from; null: the
  // server's own caller.
  model::CallerRef caller_;
  bool verdictDue_ = false;  // the authenticator has not answered yet

  // The event stream being written.
  uint64_t stream_ = 0;
  EventStream events_;
  bool writing_ = false;
  std::stop_source frameStop_;
  PeerMonitor monitor_;

  // Bytes of the answers handed over by deliver() and not yet written or
  // dropped, counted only under a bound; and the batch held back until they
  // are down to it.
  std::atomic<size_t> pending_{0};
  std::atomic<bool> held_{false};
  std::mutex holdMu_;
  std::function<void()> resume_;  // under holdMu_
  bool closed_ = false;           // under holdMu_

  // A plain answer being written; an idle connection holds none.
  std::optional<PlainResponse> replying_;
  std::unique_ptr<char[]> lingerBuf_;
};

}  // namespace kestrova::mcp::http
