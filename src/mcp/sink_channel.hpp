#pragma once

// A request's channel back to its client (model/request_channel.hpp),
// sending where its answer will go (stdio: the output; HTTP: the event
// stream of the POST that carried it) and always ahead of the answer.
//
// The session opens one for every request that runs a tool or resource
// handler and closes it just before the answer is handed to the transport.
// Any revision's transport can carry it, since it only needs the sink the
// answer goes to.

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "model/request_channel.hpp"

namespace kestrova::mcp {

class Sink;

class SinkChannel final : public model::RequestChannel {
 public:
  // `progressToken`: the request's params._meta.progressToken as the client
  // wrote it (JSON text), empty when it sent none.
  //
  // `logFloor` filters "notifications/message": a request of the stateless
  // revision hears of log records only at or above the level it asked for
  // in its "_meta" (a rank of logLevelRank), and of none when it asked for
  // none (-1). Requests of a session pass `unfiltered`: their session's
  // logging/setLevel governs what the server logs to them.
  static constexpr int unfiltered = -2;
  SinkChannel(std::shared_ptr<Sink> sink, std::string progressToken, std::stop_token stop,
              int logFloor = unfiltered);

  // Sends one notification with `params` (JSON text; empty for none).
  // False, and nothing sent, once the request was answered or stopped.
  // Safe from any thread; notifications leave in the order of their calls.
  bool notify(std::string_view method, std::string_view params) override;

  // Whether the client asked to hear of the request's progress.
  bool wantsProgress() const override { return !token_.empty(); }
  // notifications/progress for the request's token with `progress` (the
  // caller keeps it growing) and an optional message; does nothing when the
  // client sent no token.
  bool progress(double progress, std::string_view message) override;
  void noteBackendStatus(int status) override { backendStatus_.store(status, std::memory_order_relaxed); }
  int backendStatus() const override { return backendStatus_.load(std::memory_order_relaxed); }

  // The answer is about to go out: nothing more is sent from here on. A
  // notification being sent meanwhile is handed over before this returns,
  // so it cannot follow the answer.
  void close();

 private:
  std::mutex mu_;
  std::shared_ptr<Sink> sink_;  // null once closed
  const std::string token_;
  const std::stop_token stop_;
  const int logFloor_;
  std::atomic<int> backendStatus_{0};
};

}  // namespace kestrova::mcp
