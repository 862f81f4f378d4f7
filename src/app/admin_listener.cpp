/*
 * Accepts plain HTTP connections and answers each request head through a handler looked up by
 * path. An accept loop on its own strand admits sockets into a shared table. Each connection then
 * works on a strand of its own: read, check, call the handler, write, and read again or close.
 * Handlers may answer from another thread, so an answer is posted to the connection's strand under
 * the mutex that stopping also takes. That mutex guards the stop flag, the key counter and the
 * table.
 */
#include "app/admin_listener.hpp"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/strings.hpp"
#include "mcp/http/access.hpp"
#include "net/listen.hpp"

namespace kestrova::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using base::cat;
using mcp::http::bearerMatches;
using net::Acceptor;
using net::errorText;
using net::listenOn;
using net::Socket;
using net::Strand;
using net::temporaryAcceptError;

// A probe's request is a line and a few headers.
constexpr size_t headLimit = 16 * 1024;
// After an answer that closes a connection with input left unread (a body),
// the input is read and dropped this long, so that the client sees the
// answer rather than a reset.
constexpr auto lingerTime = std::chrono::seconds(1);

class Connection;

// What the listener, its connections and the respond functions handed to
// handlers share. Once `stopped` is set no respond function posts to the
// io_context, which may then go away.
struct Shared {
  explicit Shared(AdminOptions o) : opts(std::move(o)) {}
  const AdminOptions opts;
  std::mutex mu;
  bool stopped = false;
  uint64_t next = 0;
  // The open connections, which own them between their operations (while a
  // handler prepares its answer no operation is pending).
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> live;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The strand is read from the socket before the socket is moved into its member, so strand_ must
  // stay declared ahead of sock_. The timer shares the strand, so its handler never runs beside
  // the socket's.
  Connection(Socket socket, std::shared_ptr<Shared> shared, uint64_t key)
      : shared_(std::move(shared)),
        key_(key),
        strand_(socket.get_executor()),
        sock_(std::move(socket)),
        timer_(strand_) {}

  void start() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->readHead(); });
  }

  void close() {
    asio::post(strand_, [self = shared_from_this()] { self->closeSocket(); });
  }

 private:
  void readHead() {
    if (closed_) return;
    // A parser serves one message, so each request gets a new one. buf_ stays, since it may
    // already hold the start of a following request.
    parser_.emplace();
    parser_->header_limit(headLimit);
    const auto timeout = shared_->opts.headerTimeout;
    if (timeout.count() > 0) {
      timer_.expires_after(timeout);
      // Cancelling cannot call back a wait that has expired and whose handler is already queued
      // with no error. The handler therefore carries the generation it was set under: set at 0, it
      // finds gen_ at 1 once onHead has run, and leaves the connection alone.
      timer_.async_wait([weak = weak_from_this(), gen = gen_](beast::error_code ec) {
        auto self = weak.lock();
        // A wait that the head's arrival outran ends here.
        if (ec || !self || gen != self->gen_) return;
        self->closeSocket();
      });
    }
    bhttp::async_read_header(sock_, buf_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    ++gen_;
    timer_.cancel();
    if (closed_) return;
    if (ec) {
      close_ = true;
      head_ = false;
      if (ec == bhttp::error::header_limit) return answer({431, "request header too large\n"});
      // bad_target is named just to get at the category of Beast's HTTP errors, so other malformed
      // heads get the 400 too. The two exceptions share that category but mean that the client
      // ended the connection, which is then closed without an answer.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        return answer({400, "bad request\n"});
      return closeSocket();
    }
    const auto& req = parser_->get();
    head_ = req.method() == bhttp::verb::head;
    // An unread body would be taken for the next request: answer, then close.
    close_ = !req.keep_alive() || parser_->chunked() || parser_->content_length().value_or(0) > 0;

    const AdminOptions& opts = shared_->opts;
    if (!opts.token.empty()) {
      std::optional<std::string_view> auth;
      if (auto a = req.find(bhttp::field::authorization); a != req.end())
        auth = std::string_view(a->value().data(), a->value().size());
      if (!bearerMatches(auth, opts.token))
        return answer({401, "unauthorized\n"}, "WWW-Authenticate: Bearer\r\n");
    }
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    auto route = opts.routes.find(path);
    if (route == opts.routes.end()) return answer({404, "not found\n"});
    if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head)
      return answer({405, "method not allowed\n"}, "Allow: GET, HEAD\r\n");

    auto respond = makeRespond();
    try {
      // The handler gets a copy, so respond is still usable in the catch. If it answered before it
      // threw, the flag the copies share drops the 500.
      route->second(respond);
    } catch (const std::exception&) {
      respond({500, "internal error\n"});
    }
  }

  // Hands the answer back to this connection's strand, once; nothing after
  // the listener stopped.
  AdminRespond makeRespond() {
    auto used = std::make_shared<std::atomic<bool>>(false);
    return [weak = weak_from_this(), shared = shared_, used](AdminAnswer a) {
      if (used->exchange(true)) return;
      // The lock is held across the post: stop() sets the flag under the same mutex, so a post
      // either comes before that or is not made. An answer for a connection already gone is
      // dropped.
      std::lock_guard lock(shared->mu);
      if (shared->stopped) return;
      if (auto self = weak.lock())
        asio::post(self->strand_, [self, a = std::move(a)]() mutable { self->answer(std::move(a)); });
    };
  }

  // out_ is a member because the write needs its bytes until it completes, and the next head is
  // not read before then. Extra header lines must bring their own line ends. A HEAD answer still
  // states the length of the body left out.
  void answer(AdminAnswer a, std::string_view extraHeaders = {}) {
    if (closed_) return;
    auto reason = bhttp::obsolete_reason(bhttp::int_to_status(a.status));
    out_ = cat("HTTP/1.1 ", a.status, " ", std::string_view(reason.data(), reason.size()), "\r\n",
               "Content-Type: ", a.contentType, "\r\nContent-Length: ", a.body.size(),
               "\r\nCache-Control: no-store\r\n", extraHeaders);
    if (close_) out_ += "Connection: close\r\n";
    out_ += "\r\n";
    if (!head_) out_ += a.body;
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->closed_) return;
      if (ec) return self->closeSocket();
      if (self->close_) return self->linger();
      self->readHead();
    });
  }

  // Ends the sending side, then drops input until the client closes or the timer fires. The timer
  // is set once, not by each read, so a client that keeps sending cannot stretch the second.
  void linger() {
    beast::error_code ignored;
    sock_.shutdown(asio::socket_base::shutdown_send, ignored);
    timer_.expires_after(lingerTime);
    timer_.async_wait([self = shared_from_this()](beast::error_code) { self->closeSocket(); });
    drain();
  }

  void drain() {
    sock_.async_read_some(asio::buffer(drop_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || self->closed_) return self->closeSocket();
      self->drain();
    });
  }

  // Several paths can end here, such as the linger timer and a failed read, so a second call
  // returns at once. Callers hold a shared pointer, so erasing the table's own does not destroy
  // the connection under the lock.
  void closeSocket() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    sock_.shutdown(asio::socket_base::shutdown_both, ignored);
    sock_.close(ignored);
    timer_.cancel();
    std::lock_guard lock(shared_->mu);
    shared_->live.erase(key_);
  }

  std::shared_ptr<Shared> shared_;
  const uint64_t key_;
  Strand strand_;
  Socket sock_;
  asio::steady_timer timer_;
  uint64_t gen_ = 0;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;
  bool head_ = false;
  bool close_ = false;
  bool closed_ = false;
  std::string out_;
  char drop_[4096];
};

class ServingListener final : public AdminListener, public std::enable_shared_from_this<ServingListener> {
 public:
  ServingListener(asio::io_context& ioc, AdminOptions opts)
      : ioc_(ioc),
        shared_(std::make_shared<Shared>(std::move(opts))),
        acc_(asio::make_strand(ioc)),
        retry_(acc_.get_executor()) {}

  base::Expected<void> open(std::string_view address) {
    address_ = address;
    if (auto r = listenOn(acc_, ioc_, address); !r) return r;
    beast::error_code ec;
    port_ = acc_.local_endpoint(ec).port();
    return {};
  }

  uint16_t port() const override { return port_; }

  void start() override {
    asio::post(acc_.get_executor(), [self = shared_from_this()] { self->next(); });
  }

  // Sets the flag and takes the table in one locked step, so a socket accepted at the same moment
  // is either in the table and closed here, or turned away by admit().
  void stop() override {
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(shared_->mu);
      shared_->stopped = true;
      live.swap(shared_->live);
    }
    asio::post(acc_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->acc_.close(ignored);
      self->retry_.cancel();
    });
    for (auto& [key, c] : live) c->close();
  }

 private:
  void next() {
    acc_.async_accept(asio::make_strand(ioc_), [self = shared_from_this()](beast::error_code ec, Socket s) {
      if (!ec) {
        self->delay_ = std::chrono::milliseconds(0);
        self->admit(std::move(s));
        return self->next();
      }
      if (ec == asio::error::operation_aborted || !self->acc_.is_open()) return;
      if (temporaryAcceptError(ec)) {
        // The waits grow 5, 10, 20 ms and so on to 640, then stay at 1000, as 1280 is cut. An
        // accepted connection sets the delay back to zero.
        self->delay_ = self->delay_.count() == 0
                           ? std::chrono::milliseconds(5)
                           : std::min(self->delay_ * 2, std::chrono::milliseconds(1000));
        self->log(cat("admin: accept error: ", errorText(ec), "; retrying in ", self->delay_.count(), "ms"));
        self->retry_.expires_after(self->delay_);
        self->retry_.async_wait([self](beast::error_code e) {
          if (!e) self->next();
        });
        return;
      }
      self->log(cat("admin: accept error: ", errorText(ec), "; the admin listener on ", self->address_,
                    " is closed"));
    });
  }

  void admit(Socket s) {
    std::shared_ptr<Connection> c;
    {
      // Count and insertion share one locked step, so the bound holds. With maxConnections at 2
      // and two entries live, a third socket is not moved from and is closed below.
      std::lock_guard lock(shared_->mu);
      const size_t max = shared_->opts.maxConnections;
      if (!shared_->stopped && (max == 0 || shared_->live.size() < max)) {
        const uint64_t key = ++shared_->next;
        c = std::make_shared<Connection>(std::move(s), shared_, key);
        shared_->live.emplace(key, c);
      }
    }
    if (!c) {
      beast::error_code ignored;
      s.close(ignored);
      return;
    }
    c->start();
  }

  void log(std::string line) const {
    if (shared_->opts.log) shared_->opts.log(std::move(line));
  }

  asio::io_context& ioc_;
  std::shared_ptr<Shared> shared_;
  Acceptor acc_;
  asio::steady_timer retry_;
  std::chrono::milliseconds delay_{0};
  std::string address_;
  uint16_t port_ = 0;
};

}  // namespace

base::Expected<std::shared_ptr<AdminListener>> AdminListener::open(asio::io_context& ioc,
                                                                   std::string_view address,
                                                                   AdminOptions opts) {
  auto l = std::make_shared<ServingListener>(ioc, std::move(opts));
  if (auto r = l->open(address); !r) return base::unexpected(std::move(r.error()));
  return std::shared_ptr<AdminListener>(std::move(l));
}

// Members are destroyed in reverse order, so the io_context outlives the guard and the listener
// that refer to it. The guard keeps run() from returning while no work is pending.
struct AdminThread::Impl {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::shared_ptr<AdminListener> listener;
  std::function<void(std::string)> log;
  std::thread thread;
};

AdminThread::AdminThread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Expected<std::unique_ptr<AdminThread>> AdminThread::start(std::string_view address, AdminOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->log = opts.log;
  auto l = AdminListener::open(impl->ioc, address, std::move(opts));
  if (!l) return base::unexpected(std::move(l.error()));
  impl->listener = std::move(*l);
  // The raw pointer stays good when impl is moved into the AdminThread, as the Impl itself stays
  // where it is on the heap.
  impl->thread = std::thread([m = impl.get()] {
    for (;;) {
      try {
        m->ioc.run();
        return;
      } catch (const std::exception& e) {
        // A handler that throws must not end the listener.
        if (m->log) m->log(cat("admin: ", e.what()));
      }
    }
  });
  impl->listener->start();
  return std::unique_ptr<AdminThread>(new AdminThread(std::move(impl)));
}

// The order matters. Stopping the listener first keeps respond functions on other threads from
// posting to the io_context. ioc.stop() then makes run() return even with operations pending, and
// the join ensures that no handler is running when the listener and the io_context go.
AdminThread::~AdminThread() {
  impl_->listener->stop();
  impl_->guard.reset();
  impl_->ioc.stop();
  impl_->thread.join();
  impl_->listener.reset();
}

uint16_t AdminThread::port() const { return impl_->listener->port(); }

}  // namespace kestrova::app
