#pragma once

// The process's metrics, for a Prometheus scrape: MCP operations (an
// observer of the MCP server), Orvalis exchanges (an observer of the HTTP
// client), the HTTP listener's counters and the process's own figures.
// Recording is a few relaxed atomic operations on the caller's thread, and
// neither recording nor rendering takes a lock.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/histogram.hpp"
#include "mcp/http/server.hpp"
#include "mcp/methods.hpp"
#include "mcp/server.hpp"
#include "ov/exchange_observer.hpp"

namespace kestrova::app {

class Metrics final : public mcp::CallObserver,
                      public ov::ExchangeObserver,
                      public mcp::http::RefusalObserver {
 public:
  Metrics();
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Every request is timed: the operation histogram covers all methods.
  bool observes(const mcp::Method&) const override { return true; }
  void begin(const mcp::CallInfo& call) override;
  void end(const mcp::CallInfo& call, const mcp::CallOutcome& outcome) override;

  void waiting(int delta) override;
  void finished(const ov::ExchangeRecord& r) override;

  // A request the HTTP transport refused for who sent it; a tool result
  // refused by the access policy is counted by end().
  void refused(const mcp::http::Refusal& r) override;

  // The HTTP listener's counters, in HTTP mode; set once, before serving.
  void watch(std::shared_ptr<const mcp::http::ServeCounters> counters);
  // The outcome of the last readiness check of Orvalis; the gauge is left
  // out until the first check.
  void setOrvalisReady(bool ready);
  // Where the audit record's failed writes are counted, when there is a
  // record; set once, before serving.
  void watchAudit(std::function<uint64_t()> writeErrors);

  // The whole exposition (text format 0.0.4).
  std::string render() const;

  struct Series;  // one label set of the operation histogram

 private:
  Series* series(const mcp::CallInfo& call, const mcp::CallOutcome& outcome);

  // Open addressing, filled by compare-and-swap and never emptied: a label
  // set is found without a lock. Label sets are few (methods × registered
  // tools and resources × error codes); past the table's size the rest
  // share one overflow series.
  static constexpr size_t tableSize = 1024;
  std::array<std::atomic<Series*>, tableSize> table_{};
  std::unique_ptr<Series> overflow_;

  std::atomic<int64_t> inFlight_{0};
  std::atomic<uint64_t> sessionRequests_{0};
  std::atomic<uint64_t> statelessRequests_{0};

  // Orvalis exchanges by kind and outcome.
  static constexpr size_t kinds = 4, outcomes = 10;
  std::array<std::array<DurationHistogram, outcomes>, kinds> exchanges_;
  std::array<std::atomic<uint64_t>, kinds> receivedBytes_{};
  std::atomic<int64_t> waiting_{0};

  // Refused requests by reason: the transport's four, then the policy's.
  static constexpr size_t refusalReasons = 5;
  std::array<std::atomic<uint64_t>, refusalReasons> refused_{};
  std::function<uint64_t()> auditWriteErrors_;

  std::atomic<int> orvalisReady_{-1};  // -1: not checked yet
  std::shared_ptr<const mcp::http::ServeCounters> httpHolder_;
  std::atomic<const mcp::http::ServeCounters*> http_{nullptr};
};

}  // namespace kestrova::app
