#include "mcp/http/server.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "mcp/http/http_connection.hpp"
#include "mcp/http/listener_state.hpp"
#include "net/listen.hpp"

namespace kestrova::mcp::http {
using net::Acceptor;
using net::errorText;
using net::listenOn;
using net::temporaryAcceptError;

namespace {

// The listener's own troubles are whole lines of the process log, tied to no
// session.
void logLine(const Server& server, std::string line) {
  server.log(LogRecord{Level::Error, std::move(line), {}, true});
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using base::cat;

// Accepts connections on the acceptor's strand until the acceptor is closed
// (a stop) or fails.
class AcceptLoop {
 public:
  AcceptLoop(asio::io_context& ioc, Acceptor& acc, std::shared_ptr<ListenerState> shared, std::string address,
             size_t maxConnections, std::chrono::nanoseconds refusalLogInterval)
      : ioc_(ioc),
        acc_(acc),
        shared_(std::move(shared)),
        address_(std::move(address)),
        retry_(acc.get_executor()),
        maxConnections_(maxConnections),
        refusalLogInterval_(refusalLogInterval.count() > 0 ? refusalLogInterval : std::chrono::seconds(10)),
        refusalLog_(acc.get_executor()) {}

  void start() {
    asio::post(acc_.get_executor(), [this] { next(); });
  }

  void stop() {
    asio::post(acc_.get_executor(), [this] {
      stopping_ = true;
      boost::system::error_code ec;
      acc_.close(ec);
      retry_.cancel();
      refusalLog_.cancel();
      logRefused();
    });
  }

  // Blocks until the loop has ended; its failure, if any.
  std::optional<base::Error> wait() {
    std::unique_lock lock(mu_);
    ended_cv_.wait(lock, [&] { return ended_; });
    return failure_;
  }

 private:
  void next() {
    if (stopping_) return end(std::nullopt);
    acc_.async_accept(asio::make_strand(ioc_), [this](boost::system::error_code ec, Socket socket) {
      if (!ec) {
        delay_ = std::chrono::milliseconds(0);
        // Only this loop adds connections, so the count cannot pass the
        // limit between this check and the start.
        if (maxConnections_ != 0 && shared_->open() >= maxConnections_)
          refuse(socket);
        else
          std::make_shared<HttpConnection>(std::move(socket), shared_)->start();
        return next();
      }
      if (stopping_ || ec == asio::error::operation_aborted) return end(std::nullopt);
      if (temporaryAcceptError(ec)) {
        delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(delay_ * 2, std::chrono::milliseconds(1000));
        logLine(shared_->server,
                cat("http: Accept error: ", errorText(ec), "; retrying in ", delay_.count(), "ms"));
        retry_.expires_after(delay_);
        retry_.async_wait([this](boost::system::error_code) { next(); });
        return;
      }
      logLine(shared_->server, cat("http: Accept error: ", errorText(ec)));
      end(base::Error(cat("accept tcp ", address_, ": ", errorText(ec))));
    });
  }

  // A line for each connection refused would be a flood of its own: one line
  // when refusing begins, then the count at most once an interval while it
  // goes on. An interval without a refusal ends the episode quietly.
  void refuse(Socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
    ++refused_;
    if (shared_->counters) shared_->counters->connectionsRefused.fetch_add(1, std::memory_order_relaxed);
    if (refusing_) return;
    refusing_ = true;
    logLine(shared_->server, cat("http: ", maxConnections_,
                                 " connections open, the limit; new connections are closed at once"));
    awaitRefusalLog();
  }

  void awaitRefusalLog() {
    refusalLog_.expires_after(refusalLogInterval_);
    refusalLog_.async_wait([this](boost::system::error_code ec) {
      if (ec || stopping_) return;
      if (refused_ == 0) {
        refusing_ = false;
        return;
      }
      logRefused();
      awaitRefusalLog();
    });
  }

  void logRefused() {
    if (refused_ == 0) return;
    logLine(shared_->server, cat("http: closed ", refused_, " new connections at the limit of ",
                                 maxConnections_, " open connections"));
    refused_ = 0;
  }

  void end(std::optional<base::Error> failure) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    failure_ = std::move(failure);
    ended_cv_.notify_all();
  }

  asio::io_context& ioc_;
  Acceptor& acc_;
  std::shared_ptr<ListenerState> shared_;
  std::string address_;
  asio::steady_timer retry_;
  std::chrono::milliseconds delay_{0};
  bool stopping_ = false;
  const size_t maxConnections_;
  const std::chrono::nanoseconds refusalLogInterval_;
  asio::steady_timer refusalLog_;
  bool refusing_ = false;
  uint64_t refused_ = 0;  // since the last line
  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::optional<base::Error> failure_;
};

// A client that does not read the answers of its calls does not hold a
// stopping server for longer than this once they are computed.
constexpr auto answerWriteGrace = std::chrono::seconds(1);

// The listener is closed; the connections and sessions drain.
void drain(ListenerState& shared, const Drain& d) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (d.timeout) deadline = std::chrono::steady_clock::now() + *d.timeout;
  shared.beginDrain();
  auto sessions = [&shared] {
    auto all = shared.sessions.serverSessions();
    all.push_back(shared.stateless);
    return all;
  };
  const size_t n = callsInFlight(sessions());
  if (d.onBegin) d.onBegin(n);
  DrainCount c = drainSessions(sessions, n, deadline);
  // The answers are handed to their connections; each closes once it wrote
  // them.
  shared.waitEmptyFor(answerWriteGrace);
  if (d.onEnd) d.onEnd(c.finished, c.cancelled);
}

void runIo(asio::io_context& ioc, const Server& server) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      // A handler that throws must not take the whole server down.
      logLine(server, cat("http: ", e.what()));
    }
  }
}

}  // namespace

base::Expected<void> serve(const Server& server, std::string_view address, ServeOptions opts) {
  const unsigned threads = opts.ioThreads == 0 ? 1 : opts.ioThreads;
  asio::io_context ioc(static_cast<int>(threads));
  Acceptor acceptor(asio::make_strand(ioc));
  if (auto bound = listenOn(acceptor, ioc, address); !bound) return bound;
  boost::system::error_code ec;
  const uint16_t actualPort = acceptor.local_endpoint(ec).port();

  auto shared = std::make_shared<ListenerState>(
      server, std::move(opts.access), std::move(opts.onConnectionClosed),
      Waits{opts.headerTimeout, opts.idleTimeout, opts.bodyTimeout}, opts.maxSessions, opts.counters.get(),
      opts.maxPendingBytes, std::move(opts.refusals));
  AcceptLoop loop(ioc, acceptor, shared, std::string(address), opts.maxConnections, opts.refusalLogInterval);
  auto guard = asio::make_work_guard(ioc);
  std::shared_ptr<net::Listener> beside;
  if (opts.beside) {
    auto b = opts.beside->open(ioc);
    if (!b) return base::unexpected(std::move(b.error()));
    beside = std::move(*b);
  }
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&ioc, &server] { runIo(ioc, server); });

  if (opts.onListening) opts.onListening(actualPort);
  loop.start();
  if (beside) {
    if (opts.beside->onListening) opts.beside->onListening(beside->port());
    beside->start();
  }
  std::optional<base::Error> failure;
  std::atomic<bool> drainAsked{false};
  {
    std::stop_callback onStop(opts.stop, [&] { loop.stop(); });
    std::stop_callback onDrain(opts.drain.begin, [&] {
      drainAsked = true;
      loop.stop();
    });
    failure = loop.wait();
  }
  if (!failure && drainAsked && !opts.stop.stop_requested()) drain(*shared, opts.drain);

  // Wind down: no connection outlives the I/O threads, and no request
  // handler is left holding one.
  if (beside) beside->stop();
  shared->shutdownAll();
  shared->sessions.closeAll();
  shared->stateless->cancelAll();
  shared->stateless->waitIdle();
  shared->waitEmpty();
  guard.reset();
  ioc.stop();
  for (auto& t : pool) t.join();
  if (failure) return base::unexpected(*failure);
  return {};
}

}  // namespace kestrova::mcp::http
