/*
 * Collects counts and durations from the MCP server, the Orvalis client and the HTTP transport,
 * and renders them as Prometheus text. The observer calls turn each event into an array index or a
 * label set and add to atomics there; render() walks the same arrays and pairs each index with its
 * label, so the name tables and the index functions must keep the same order. MCP operations go to
 * a hash table of Series that grows as new label sets turn up. The listener counters and the audit
 * error source are plugged in before serving and are left out of the output when absent.
 */
#include "app/metrics.hpp"

#include <algorithm>
#include <functional>
#include <tuple>
#include <vector>

#include "app/process_stats.hpp"
#include "base/log.hpp"

namespace kestrova::app {

namespace {

enum class Failure : uint8_t { None, Rpc, Tool };

// The outcome label of an exchange, in the order of Metrics::exchanges_.
constexpr std::array<std::string_view, 10> outcomeNames = {
    "1xx", "2xx", "3xx", "4xx", "5xx", "timeout", "stall", "too_large", "cancelled", "error"};

// An answer is filed by the hundreds of its status: 404 / 100 - 1 is 3, "4xx". A status outside
// 100 to 599 counts as "error", index 9, as does a failed exchange.
size_t outcomeIndex(const ov::ExchangeRecord& r) {
  switch (r.end) {
    case ov::ExchangeEnd::Answered:
      return r.status >= 100 && r.status <= 599 ? static_cast<size_t>(r.status / 100 - 1) : 9;
    case ov::ExchangeEnd::Timeout: return 5;
    case ov::ExchangeEnd::Stall: return 6;
    case ov::ExchangeEnd::TooLarge: return 7;
    case ov::ExchangeEnd::Cancelled: return 8;
    case ov::ExchangeEnd::Failed: break;
  }
  return 9;
}

// The position here is the first index of exchanges_ and receivedBytes_. Other has to stay last,
// since kindIndex() falls back to the last entry for a kind it does not find.
constexpr std::array<ov::RequestKind, 4> kindOrder = {ov::RequestKind::Stats, ov::RequestKind::Realtime,
                                                      ov::RequestKind::EditorList, ov::RequestKind::Other};

size_t kindIndex(ov::RequestKind k) {
  for (size_t i = 0; i < kindOrder.size(); ++i)
    if (kindOrder[i] == k) return i;
  return kindOrder.size() - 1;
}

// The reason label of a refused request, in the order of Metrics::refused_.
constexpr std::array<std::string_view, 5> refusalNames = {"missing_token", "invalid_token",
                                                          "insufficient_scope", "auth_unavailable", "policy"};
// Index of "policy" in refusalNames. refusalIndex() never returns it; end() counts these refusals
// itself.
constexpr size_t policyRefusal = 4;

// A value outside the four reasons is counted as "invalid_token", so the index always stays within
// refused_.
size_t refusalIndex(mcp::http::Refusal::Reason r) {
  switch (r) {
    case mcp::http::Refusal::Reason::MissingToken: return 0;
    case mcp::http::Refusal::Reason::InvalidToken: return 1;
    case mcp::http::Refusal::Reason::InsufficientScope: return 2;
    case mcp::http::Refusal::Reason::AuthUnavailable: return 3;
  }
  return 1;
}

// A policy refusal arrives as a successful call whose tool result carries the `refused` flag. A
// call that ended in an error has no body to look into, hence the first test.
bool refusedByPolicy(const mcp::CallOutcome& o) {
  if (!*o.outcome) return false;
  const auto* r = std::get_if<model::CallToolResult>(&(*o.outcome)->body);
  return r && r->refused;
}

}  // namespace

// Once a series is in the table its label fields no longer change, which lets other threads
// compare and render them without a lock; only `duration` is updated.
struct Metrics::Series {
  std::string method;
  // The registered name of a tool, or the URI or URI template of a
  // resource; never the client's own text, which could be anything.
  std::string tool, resource;
  Failure failure = Failure::None;
  // The RPC error code; 0 for a success and for a tool error.
  int code = 0;
  std::string errorType;  // as labelled: "tool_error", "-32602"
  DurationHistogram duration;

  // makeSeries() fills at most one of tool and resource, so the one that is set is compared. With
  // both empty, the series matches only calls without a registered name.
  bool matches(std::string_view m, std::string_view registered, Failure f, int c) const {
    return failure == f && code == c && method == m && (tool.empty() ? resource : tool) == registered;
  }
};

namespace {

// The label set of one call, as views into the call's own text: good for the lookup only.
// makeSeries() copies the text into a series that outlives the call.
struct Key {
  std::string_view method, registered;
  Failure failure;
  int code;
  mcp::Feature feature;
};

// A call whose target was not resolved gets an empty name, so that made-up names share one series
// instead of filling the table. The RPC error is looked for first, and only it brings a code.
Key keyOf(const mcp::CallInfo& call, const mcp::CallOutcome& outcome) {
  Key k{call.method->name, call.resolved ? call.registered : std::string_view(), Failure::None, 0,
        call.method->feature};
  if (const mcp::RpcError* e = outcome.error()) {
    k.failure = Failure::Rpc;
    k.code = static_cast<int>(e->code);
  } else if (outcome.isError()) {
    k.failure = Failure::Tool;
  }
  return k;
}

std::unique_ptr<Metrics::Series> makeSeries(const Key& k) {
  auto s = std::make_unique<Metrics::Series>();
  s->method = k.method;
  (k.feature == mcp::Feature::Tool ? s->tool : s->resource) = k.registered;
  s->failure = k.failure;
  s->code = k.code;
  if (k.failure == Failure::Tool) s->errorType = "tool_error";
  if (k.failure == Failure::Rpc) s->errorType = std::to_string(k.code);
  return s;
}

}  // namespace

// The overflow series stands outside the table and is made up front, so series() has something to
// return when the table is full.
Metrics::Metrics() : overflow_(std::make_unique<Series>()) { overflow_->method = "_OTHER"; }

// The table owns its series through raw pointers. No thread may still be recording or rendering at
// this point.
Metrics::~Metrics() {
  for (auto& slot : table_) delete slot.load(std::memory_order_acquire);
}

// Finds the series of a label set, or adds it, by linear probing. Slots are never emptied, so the
// first empty slot on the way proves that the set was not there when that slot was read.
Metrics::Series* Metrics::series(const mcp::CallInfo& call, const mcp::CallOutcome& outcome) {
  const Key k = keyOf(call, outcome);
  // The hash only chooses where probing starts; matches() decides. A negative code such as -32602
  // wraps when cast to size_t, which is well defined and does no harm here.
  size_t h = std::hash<std::string_view>{}(k.method) * 31 + std::hash<std::string_view>{}(k.registered);
  h = h * 31 + static_cast<size_t>(k.failure) * 65599 + static_cast<size_t>(k.code);
  for (size_t probe = 0; probe < tableSize; ++probe) {
    auto& slot = table_[(h + probe) % tableSize];
    Series* s = slot.load(std::memory_order_acquire);
    if (!s) {
      auto fresh = makeSeries(k);
      // Publishes the finished series: the release half makes its fields visible to threads that
      // load the slot with acquire. On failure `s` receives the other thread's pointer, `fresh` is
      // freed at the end of the block, and the check below tells whether that series is ours or
      // probing goes on.
      if (slot.compare_exchange_strong(s, fresh.get(), std::memory_order_acq_rel)) return fresh.release();
      // Another thread filled the slot first: `s` is its series.
    }
    if (s->matches(k.method, k.registered, k.failure, k.code)) return s;
  }
  return overflow_.get();
}

void Metrics::begin(const mcp::CallInfo&) { inFlight_.fetch_add(1, std::memory_order_relaxed); }

// Must be paired with begin(), or the in-flight count drifts. The same outcome may count twice,
// once in the histogram and once as a policy refusal.
void Metrics::end(const mcp::CallInfo& call, const mcp::CallOutcome& outcome) {
  inFlight_.fetch_sub(1, std::memory_order_relaxed);
  (call.stateless ? statelessRequests_ : sessionRequests_).fetch_add(1, std::memory_order_relaxed);
  series(call, outcome)->duration.observe(outcome.duration);
  if (refusedByPolicy(outcome)) refused_[policyRefusal].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::refused(const mcp::http::Refusal& r) {
  refused_[refusalIndex(r.reason)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::watchAudit(std::function<uint64_t()> writeErrors) {
  auditWriteErrors_ = std::move(writeErrors);
}

void Metrics::waiting(int delta) { waiting_.fetch_add(delta, std::memory_order_relaxed); }

void Metrics::finished(const ov::ExchangeRecord& r) {
  size_t k = kindIndex(r.kind);
  exchanges_[k][outcomeIndex(r)].observe(r.duration);
  receivedBytes_[k].fetch_add(r.bodyBytes, std::memory_order_relaxed);
}

// The holder keeps the counters alive, and the raw pointer is stored after it. render() reads only
// the atomic pointer, never the shared_ptr, which is not safe to read while it is being assigned.
void Metrics::watch(std::shared_ptr<const mcp::http::ServeCounters> counters) {
  httpHolder_ = std::move(counters);
  http_.store(httpHolder_.get(), std::memory_order_release);
}

void Metrics::setOrvalisReady(bool ready) { orvalisReady_.store(ready ? 1 : 0, std::memory_order_relaxed); }

// Each value is loaded on its own while recording goes on, so the figures of one scrape need not
// agree with each other to the last request.
std::string Metrics::render() const {
  Exposition out;
  auto gauge = [&out](std::string_view name, std::string_view help, std::string value) {
    out.family(name, "gauge", help);
    out.sample(name, {}, value);
  };
  auto counter = [&out](std::string_view name, std::string_view help, std::string value) {
    out.family(name, "counter", help);
    out.sample(name, {}, value);
  };

  // In label order, so that scrapes list the series alike.
  std::vector<const Series*> all;
  for (const auto& slot : table_)
    if (const Series* s = slot.load(std::memory_order_acquire)) all.push_back(s);
  // The error type stands for both failure and code, so these four labels tell all table series
  // apart. It compares as text: a success, with an empty type, comes before "-32602", and that
  // before "tool_error".
  std::sort(all.begin(), all.end(), [](const Series* a, const Series* b) {
    return std::tie(a->method, a->tool, a->resource, a->errorType) <
           std::tie(b->method, b->tool, b->resource, b->errorType);
  });
  // Added after the sort, so it comes last, and only once some call has landed in it.
  if (overflow_->duration.count() > 0) all.push_back(overflow_.get());
  const std::string_view op = "mcp_server_operation_duration_seconds";
  out.family(op, "histogram",
             "Time to handle an MCP request, by method, tool or resource, and error type when it failed.");
  for (const Series* s : all)
    s->duration.write(out, op,
                      {{"mcp_method_name", s->method},
                       {"gen_ai_tool_name", s->tool},
                       {"mcp_resource_uri", s->resource},
                       {"error_type", s->errorType}});

  gauge("kestrova_mcp_requests_in_flight", "MCP requests being handled.",
        std::to_string(std::max<int64_t>(inFlight_.load(std::memory_order_relaxed), 0)));
  out.family("kestrova_mcp_requests_total", "counter", "MCP requests handled, by protocol era.");
  out.sample("kestrova_mcp_requests_total", {{"era", "legacy"}},
             integer(sessionRequests_.load(std::memory_order_relaxed)));
  out.sample("kestrova_mcp_requests_total", {{"era", "modern"}},
             integer(statelessRequests_.load(std::memory_order_relaxed)));

  out.family("kestrova_mcp_requests_refused_total", "counter",
             "Requests refused for who sent them, by reason: the HTTP transport's (no token, a token that "
             "does not check out, a missing scope, keys not at hand) and the access policy's.");
  for (size_t i = 0; i < refusalReasons; ++i)
    out.sample("kestrova_mcp_requests_refused_total", {{"reason", refusalNames[i]}},
               integer(refused_[i].load(std::memory_order_relaxed)));

  // Null until watch() is called; these three families are then left out rather than shown as 0.
  if (const auto* http = http_.load(std::memory_order_acquire)) {
    gauge("kestrova_mcp_sessions_open", "MCP sessions open over HTTP.",
          integer(http->sessionsOpen.load(std::memory_order_relaxed)));
    gauge("kestrova_http_connections_open", "HTTP connections open on the MCP address.",
          integer(http->connectionsOpen.load(std::memory_order_relaxed)));
    counter("kestrova_http_connections_refused_total",
            "HTTP connections closed at once because the connection cap was reached.",
            integer(http->connectionsRefused.load(std::memory_order_relaxed)));
  }

  const std::string_view ex = "kestrova_orvalis_exchange_duration_seconds";
  out.family(ex, "histogram",
             "Time of an HTTP exchange with Orvalis, waiting for a connection slot included, by request "
             "kind and outcome.");
  // Only the pairs seen so far are written, out of 4 × 10 histograms.
  for (size_t k = 0; k < kinds; ++k)
    for (size_t o = 0; o < outcomes; ++o)
      if (exchanges_[k][o].count() > 0)
        exchanges_[k][o].write(out, ex,
                               {{"kind", ov::requestKindName(kindOrder[k])}, {"outcome", outcomeNames[o]}});
  out.family("kestrova_orvalis_received_bytes_total", "counter",
             "Answer body bytes received from Orvalis, after content decoding, by request kind.");
  for (size_t k = 0; k < kinds; ++k) {
    uint64_t n = receivedBytes_[k].load(std::memory_order_relaxed);
    // The three named kinds are listed even at 0, so their series exist from the first scrape;
    // Other appears once it has received bytes.
    if (n > 0 || kindOrder[k] != ov::RequestKind::Other)
      out.sample("kestrova_orvalis_received_bytes_total", {{"kind", ov::requestKindName(kindOrder[k])}},
                 integer(n));
  }
  gauge("kestrova_orvalis_exchanges_waiting", "Orvalis exchanges waiting for a connection slot.",
        std::to_string(std::max<int64_t>(waiting_.load(std::memory_order_relaxed), 0)));
  if (int ready = orvalisReady_.load(std::memory_order_relaxed); ready >= 0)
    gauge("kestrova_orvalis_ready", "1 when the last readiness check of Orvalis succeeded, else 0.",
          integer(static_cast<uint64_t>(ready)));

  counter("kestrova_log_write_errors_total", "Process log entries that could not be written.",
          integer(base::processlog::writeErrors()));
  // Calling an empty std::function would throw, so the family is skipped when no audit source was
  // set.
  if (auditWriteErrors_)
    counter("kestrova_audit_write_errors_total", "Audit record lines that could not be written.",
            integer(auditWriteErrors_()));

  // Each figure is optional, and one that could not be had is left out instead of being reported
  // as 0.
  ProcessStats p = readProcessStats();
  if (p.cpuSeconds)
    counter("process_cpu_seconds_total", "User and system CPU time spent, in seconds.", real(*p.cpuSeconds));
  if (p.residentBytes)
    gauge("process_resident_memory_bytes", "Resident memory size in bytes.", integer(*p.residentBytes));
  if (p.virtualBytes)
    gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", integer(*p.virtualBytes));
  if (p.openFds) gauge("process_open_fds", "Open file descriptors.", integer(*p.openFds));
  if (p.maxFds) gauge("process_max_fds", "Limit of open file descriptors.", integer(*p.maxFds));
  if (p.threads) gauge("process_threads", "Threads of the process.", integer(*p.threads));
  if (p.startTimeSeconds)
    gauge("process_start_time_seconds", "Start time of the process since the Unix epoch, in seconds.",
          real(*p.startTimeSeconds));
  return out.take();
}

}  // namespace kestrova::app
