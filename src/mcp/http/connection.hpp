#pragma once

// One HTTP/1.1 connection of the Streamable HTTP transport. Everything it
// does runs on its strand of the server's few I/O threads: reading requests,
// answering them, and writing event streams whose messages come from the
// request handlers' threads. A connection waiting for a client, or holding an
// idle standalone stream, costs no thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "mcp/http/access.hpp"
#include "mcp/http/session_table.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/server.hpp"

namespace kestrova::mcp::http {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;

class Connection;

// What all connections of one listener share.
class Hub {
 public:
  Hub(const Server& server, AccessPolicy access)
      : server(server), sessions(server), access(std::move(access)) {}

  const Server& server;
  SessionTable sessions;
  const AccessPolicy access;

  // Live connections, so that a stopping server can close them and wait
  // until the last one is gone.
  uint64_t add(std::weak_ptr<Connection> c);
  void remove(uint64_t key);
  void shutdownAll();
  void waitEmpty();

 private:
  std::mutex mu_;
  std::condition_variable empty_;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> live_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, std::shared_ptr<Hub> hub);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start();
  // Closes the connection and cancels what it runs; from any thread.
  void shutdown();

  // Entry points for the answers of a stream, from any thread.
  // `isLast` (optional, run on the strand) tells whether it is the stream's
  // last message, so that the stream's end can leave with it.
  void deliver(uint64_t stream, std::string message, std::function<bool()> isLast = {});
  void endStream(uint64_t stream);

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  enum class Mode { Reading, Replying, PostStream, GetStream, Closed };
  struct Event {
    std::string prefix;  // chunk size and "event: message\ndata: "
    std::string json;
  };

  // Deregisters from the hub last of all, after the socket is gone.
  struct Registration {
    std::shared_ptr<Hub> hub;
    uint64_t key = 0;
    bool registered = false;
    ~Registration();
  };

  void readHeader();
  void onHeader(boost::beast::error_code ec);
  void route();
  void routePost(std::shared_ptr<HttpSession> hs);
  void routeGet(std::shared_ptr<HttpSession> hs);
  void readBody();
  void onBody(boost::beast::error_code ec);
  void processPost(std::string body);

  struct Reply {
    Reply(unsigned status, std::string text = {}, std::string extraHeaders = {}, bool close = false)
        : status(status), text(std::move(text)), extraHeaders(std::move(extraHeaders)), close(close) {}
    unsigned status = 200;
    std::string text;          // plain-text body (a line break is added); empty: none
    std::string extraHeaders;  // complete "Name: value\r\n" lines
    bool close = false;        // close the connection after it
  };
  void reply(Reply r);
  void writeReply(Reply r);
  void closeGracefully(bool linger);
  void lingerRead();
  void closeSocket();

  void startStream(Mode mode, std::string sessionHeader);
  void queueEvent(uint64_t stream, std::string message, bool last);
  void finishStream(uint64_t stream);
  void pump();
  void onStreamWrite(boost::beast::error_code ec);
  void streamEnded();
  void startMonitor();
  void stopMonitor();
  void peerGone();

  Registration reg_;  // first member: destroyed last
  std::shared_ptr<Hub> hub_;
  Strand strand_;
  Socket sock_;
  boost::beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  bool loopback_ = false;
  Mode mode_ = Mode::Reading;

  // The request being served.
  bool keepAlive_ = true;
  bool isHead_ = false;
  bool expectContinue_ = false;
  bool chunked_ = true;
  std::string version_;  // Mcp-Protocol-Version, defaulted
  std::shared_ptr<HttpSession> session_;

  // The event stream being written.
  uint64_t stream_ = 0;
  std::string streamHeader_;
  bool headerSent_ = false;
  bool streamDone_ = false;
  bool endWritten_ = false;
  bool writing_ = false;
  std::deque<Event> queue_;
  std::vector<Event> writingEvents_;
  std::string writingReply_;
  std::stop_source frameStop_;
  uint64_t monitorGen_ = 0;
  bool monitoring_ = false;
  char peek_ = 0;

  std::unique_ptr<char[]> lingerBuf_;
  std::unique_ptr<boost::asio::steady_timer> lingerTimer_;
};

}  // namespace kestrova::mcp::http
