/*
 * Turns each observed call and each refused HTTP request into one JSON object and hands it to the
 * sink without a line feed. Both record methods build the line from left to right in a local
 * string with the same helpers, which place the commas, escape the text and cut long values.
 * Nothing is kept from one record to the next; the object holds just its sink and the switch for
 * arguments. Many absent values are written as null, so that their field still appears.
 */
#include "app/audit.hpp"

#include <ctime>
#include <variant>

#include "app/call_log.hpp"
#include "base/strings.hpp"
#include "json/writer.hpp"

namespace kestrova::app {
namespace {

using base::logValueLimit;

void appendText(std::string& out, std::string_view s) {
  if (s.size() > logValueLimit)
    json::appendString(out, base::clipForLog(s));
  else
    json::appendString(out, s);
}

void appendTextOrNull(std::string& out, std::string_view s) {
  if (s.empty())
    out += "null";
  else
    appendText(out, s);
}

// JSON the client wrote (arguments, a request id), in its compact form, on
// one line whatever white space it held; past the bound, the first bytes of
// it as a string.
void appendClientJson(std::string& out, std::string_view raw) {
  if (raw.empty()) {
    out += "null";
  } else if (raw.size() > logValueLimit) {
    // JSON cut short would as a rule no longer parse, so it goes in as an escaped string and the
    // line stays valid.
    json::appendString(out, base::clipForLog(raw));
  } else if (auto v = json::parse(raw)) {
    json::appendValue(out, *v);
  } else {
    // What reaches a handler parsed with its frame; anything else would be
    // kept as the text it is rather than spliced into the line.
    json::appendString(out, raw);
  }
}

// The comma depends on the length: a line holding just its opening brace has size 1 and takes
// none. Callers must therefore write the brace first.
void key(std::string& out, std::string_view name) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += name;
  out += "\":";
}

// Who asks: user, groups and how they were told apart. Groups past the
// bound on a value are left out, as the log would cut a long value.
void appendCaller(std::string& out, const model::Caller* c) {
  key(out, "user");
  if (c)
    appendText(out, c->user);
  else
    out += "null";
  key(out, "groups");
  out += '[';
  if (c) {
    size_t room = logValueLimit;
    bool first = true;
    for (const auto& g : c->groups) {
      // Stops at the first name that does not fit, so later ones are left out even if shorter. The
      // names that are written are whole.
      if (g.size() > room) break;
      room -= g.size();
      if (!first) out += ',';
      first = false;
      json::appendString(out, g);
    }
  }
  out += ']';
  key(out, "auth");
  if (c)
    json::appendString(out, model::authMethodName(c->how));
  else
    out += "null";
}

// Cuts to microseconds and writes the three decimals one by one to keep leading zeros: 1005900 ns
// is 1005 us and gives 1.005.
void appendMillis(std::string& out, std::chrono::nanoseconds d) {
  const long long us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  base::appendInt(out, us / 1000);
  out += '.';
  const long long frac = us % 1000;
  out += static_cast<char>('0' + frac / 100);
  out += static_cast<char>('0' + frac / 10 % 10);
  out += static_cast<char>('0' + frac % 10);
}

bool isLowerHex(std::string_view s) {
  for (char c : s)
    if (base::hexValue(c) < 0 || (c >= 'A' && c <= 'F')) return false;
  return true;
}

bool allZero(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

// The order decides: a refusal is tested before isError, so a result with both set counts as
// refused. Without a tool result, as for a resource read, the outcome is ok unless there was a
// protocol error.
std::string_view outcomeName(const mcp::CallOutcome& o, const model::CallToolResult* tool) {
  if (o.error()) return "protocol_error";
  if (tool && tool->refused) return "refused";
  if (tool && tool->isError) return "tool_error";
  return "ok";
}

}  // namespace

std::string auditTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long long milli = ms % 1000;
  // Division truncates toward zero, so a time before 1970 can leave a negative rest: -1 ms gives 0
  // s and -1, put right to -1 s and 999, which prints as 23:59:59.999.
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[40];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(text, n);
  out += '.';
  out += static_cast<char>('0' + milli / 100);
  out += static_cast<char>('0' + milli / 10 % 10);
  out += static_cast<char>('0' + milli % 10);
  out += 'Z';
  return out;
}

// The fixed offsets follow from the field widths: 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters. The
// result is a view into the argument and lives no longer than its text.
std::string_view traceIdOf(std::string_view v) {
  // version "-" trace-id "-" parent-id "-" flags; a later version may add
  // fields after a further "-", version 00 none.
  if (v.size() < 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') return {};
  const std::string_view version = v.substr(0, 2), trace = v.substr(3, 32), parent = v.substr(36, 16),
                         flags = v.substr(53, 2);
  if (!isLowerHex(version) || version == "ff") return {};
  // Version 00 must have exactly 55 characters; a version such as 01 may be longer if a dash comes
  // right after the flags.
  if (version == "00" ? v.size() != 55 : v.size() > 55 && v[55] != '-') return {};
  if (!isLowerHex(trace) || allZero(trace) || !isLowerHex(parent) || allZero(parent) || !isLowerHex(flags))
    return {};
  return trace;
}

AuditLog::AuditLog(Sink sink, bool arguments) : sink_(std::move(sink)), arguments_(arguments) {}

bool AuditLog::observes(const mcp::Method& method) const { return method.feature != mcp::Feature::None; }

void AuditLog::end(const mcp::CallInfo& call, const mcp::CallOutcome& outcome) {
  const auto now = std::chrono::system_clock::now();
  const bool tool = call.method->feature == mcp::Feature::Tool;
  const model::CallToolResult* result = nullptr;
  // Stays null when there is no outcome body or it is of another type; outcomeName and the
  // truncated field allow for that.
  if (*outcome.outcome) result = std::get_if<model::CallToolResult>(&(*outcome.outcome)->body);

  std::string out;
  out.reserve(384 + call.target.size() + (arguments_ ? call.arguments.size() : 0));
  out += '{';
  key(out, "time");
  out += '"';
  // The record is made when the call ends, so its start is now less the duration.
  out += auditTime(now - std::chrono::duration_cast<std::chrono::system_clock::duration>(outcome.duration));
  out += '"';
  appendCaller(out, call.caller);
  key(out, "client_name");
  appendTextOrNull(out, call.client ? std::string_view(call.client->name) : std::string_view());
  key(out, "client_version");
  appendTextOrNull(out, call.client ? std::string_view(call.client->version) : std::string_view());
  key(out, "session");
  if (call.stateless)
    out += "\"stateless\"";
  else
    appendText(out, call.sessionId.empty() ? std::string_view(stdioSessionID()) : call.sessionId);
  key(out, "method");
  json::appendString(out, call.method->name);
  key(out, tool ? "tool" : "uri");
  appendText(out, call.target);
  if (tool && arguments_) {
    key(out, "arguments");
    appendClientJson(out, call.arguments);
  }
  key(out, "outcome");
  const std::string_view name = outcomeName(outcome, result);
  json::appendString(out, name);
  if (const mcp::RpcError* e = outcome.error()) {
    key(out, "error_code");
    base::appendInt(out, static_cast<long long>(e->code));
  }
  if (name == "refused") {
    key(out, "reason");
    out += "\"policy\"";
  }
  key(out, "orvalis_status");
  if (outcome.backendStatus)
    base::appendInt(out, outcome.backendStatus);
  else
    out += "null";
  key(out, "answer_bytes");
  base::appendInt(out, static_cast<long long>(outcome.answer->size()));
  key(out, "truncated");
  out += result && result->truncated ? "true" : "false";
  key(out, "duration_ms");
  appendMillis(out, outcome.duration);
  key(out, "id");
  appendClientJson(out, call.id);
  key(out, "trace_id");
  appendTextOrNull(out, traceIdOf(call.traceParent));
  out += '}';
  sink_(std::move(out));
}

// A refusal carries no duration to take off, so its time is the moment it is recorded.
void AuditLog::refused(const mcp::http::Refusal& r) {
  std::string out;
  out.reserve(256 + r.path.size());
  out += '{';
  key(out, "time");
  out += '"';
  out += auditTime(std::chrono::system_clock::now());
  out += '"';
  appendCaller(out, r.caller.get());
  key(out, "session");
  appendTextOrNull(out, r.sessionId);
  key(out, "http_method");
  appendText(out, r.verb);
  // The path alone: a client may put a token in the query.
  key(out, "path");
  appendText(out, r.path.substr(0, r.path.find('?')));
  key(out, "outcome");
  out += "\"refused\"";
  key(out, "reason");
  json::appendString(out, mcp::http::refusalReasonName(r.reason));
  key(out, "http_status");
  base::appendInt(out, r.status);
  key(out, "detail");
  appendTextOrNull(out, r.detail);
  out += '}';
  sink_(std::move(out));
}

}  // namespace kestrova::app
