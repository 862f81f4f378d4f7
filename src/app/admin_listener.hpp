#pragma once

// A small plain-HTTP listener for operational endpoints (health, readiness,
// metrics): GET and HEAD of a few fixed paths, each answered by a handler of
// the caller's. It has no session, no MCP and no Host check, since probes
// come from a platform under whatever name it uses; only a bearer token, when
// one is set, guards it.
//
// It runs on an io_context it is handed rather than threads of its own: in
// HTTP mode the MCP transport's I/O threads, in stdio mode the one thread of
// an AdminThread. A connection, and a request waiting for its handler's
// answer, costs no thread; a handler that must wait (a readiness check)
// answers later through its respond function.
//
// Answers: a listed path gets its handler's answer (HEAD: without the body);
// another method on it 405 with "Allow: GET, HEAD"; an unlisted path 404;
// without the token 401 before anything else. A request with a body is
// answered and its connection closed, the body unread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "net/listener.hpp"

namespace boost::asio {
class io_context;
}

namespace kestrova::app {

struct AdminAnswer {
  unsigned status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
};

// Called once, from any thread. An answer that comes after the listener
// stopped, or after its client left, goes nowhere.
using AdminRespond = std::function<void(AdminAnswer)>;
// Called on an I/O thread; must return at once, answering now or later.
using AdminHandler = std::function<void(AdminRespond)>;

struct AdminOptions {
  // By path, without the query ("/healthz").
  std::map<std::string, AdminHandler, std::less<>> routes;
  // When not empty, every request must carry "Authorization: Bearer <token>".
  // Never logged.
  std::string token;
  // A connection that has not sent a complete request head this long after
  // it opened, or after its last answer, is closed; zero: no bound.
  std::chrono::nanoseconds headerTimeout{0};
  // Connections accepted beyond this many open ones are closed at once;
  // zero: no bound.
  size_t maxConnections = 0;
  // The listener's own troubles (accept failures), one line each.
  std::function<void(std::string line)> log;
};

class AdminListener : public net::Listener {
 public:
  // Listens on `address` ("host:port"; empty host: all interfaces; empty
  // port: any free port) at once; serving begins with start().
  static base::Expected<std::shared_ptr<AdminListener>> open(boost::asio::io_context& ioc,
                                                             std::string_view address, AdminOptions opts);
  // Once stopped, no respond function touches the io_context.
};

// The listener on an io_context and one thread of its own, for a process
// that has no other I/O loop to share (stdio mode). Destroying it stops the
// listener and joins the thread.
class AdminThread {
 public:
  static base::Expected<std::unique_ptr<AdminThread>> start(std::string_view address, AdminOptions opts);
  ~AdminThread();
  AdminThread(const AdminThread&) = delete;
  AdminThread& operator=(const AdminThread&) = delete;

  uint16_t port() const;

 private:
  struct Impl;
  explicit AdminThread(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::app
