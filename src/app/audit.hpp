#pragma once

// The audit record: one JSON line per tool call, per resource read and per
// request refused for who sent it, naming the caller, the client, what was
// asked and how it ended. It is an observer of the MCP server and of the
// HTTP transport's refusals; the README's table lists its fields. It never
// holds a token, a password or an Authorization value: none of them reaches
// an observer. Each value from outside is cut to the process log's bound
// on a value (base::logValueLimit), so a line stays bounded too.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "mcp/http/authenticator.hpp"
#include "mcp/methods.hpp"
#include "mcp/observer.hpp"

namespace kestrova::app {

class AuditLog final : public mcp::CallObserver, public mcp::http::RefusalObserver {
 public:
  // Takes each line, without its line feed; called on the request's thread.
  using Sink = std::function<void(std::string line)>;
  // `arguments`: whether a call's arguments are recorded.
  AuditLog(Sink sink, bool arguments);

  bool observes(const mcp::Method& method) const override;
  bool needsClient() const override { return true; }
  void end(const mcp::CallInfo& call, const mcp::CallOutcome& outcome) override;
  void refused(const mcp::http::Refusal& r) override;

 private:
  Sink sink_;
  const bool arguments_;
};

// The trace id of a W3C traceparent header value ("00-<32 hex>-<16 hex>-<2
// hex>"), or empty when the value is not a valid one.
std::string_view traceIdOf(std::string_view traceparent);

// "2027-01-04T04:30:58.123Z": RFC 3339 in UTC with milliseconds.
std::string auditTime(std::chrono::system_clock::time_point t);

}  // namespace kestrova::app
