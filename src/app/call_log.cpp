#include "app/call_log.hpp"

#include <chrono>
#include <ctime>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "mcp/methods.hpp"

namespace kestrova::app {
namespace {

std::string& tag() {
  static std::string t;
  return t;
}

}  // namespace

void initStdioSessionID() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "stdio-%y%m%d-%H%M", &tm);
  tag() = buf;
}

const std::string& stdioSessionID() { return tag(); }

namespace {

// "[ses=<id>] ", with room for `rest` bytes more: a call's lines are built
// in place in one allocation each.
std::string linePrefix(std::string_view sessionId, size_t rest) {
  const std::string_view id = sessionId.empty() ? std::string_view(tag()) : sessionId;
  std::string line;
  line.reserve(8 + id.size() + rest);
  line += "[ses=";
  line += id;
  line += "] ";
  return line;
}

std::string sessionLine(std::string_view sessionId, std::string_view message) {
  std::string line = linePrefix(sessionId, message.size());
  line += message;
  return line;
}

}  // namespace

void sessionLog(std::string_view sessionId, std::string_view message) {
  base::processlog::write(sessionLine(sessionId, message));
}

namespace {

bool logged(const mcp::CallInfo& call) { return call.resolved && call.method->feature != mcp::Feature::None; }

// A request of the stateless revision belongs to no session: its lines carry
// this tag in place of one.
constexpr std::string_view statelessTag = "stateless";

std::string_view tagOf(const mcp::CallInfo& call) { return call.stateless ? statelessTag : call.sessionId; }

}  // namespace

bool CallLog::observes(const mcp::Method& method) const { return method.feature != mcp::Feature::None; }

void CallLog::begin(const mcp::CallInfo& call) {
  if (!logged(call)) return;
  // A URI or the arguments can run to megabytes: the line shows the first
  // 64 KiB of each.
  const bool resource = call.method->feature == mcp::Feature::Resource;
  std::string_view shown = resource ? call.target : call.arguments;
  std::string clipped;
  if (shown.size() > base::logValueLimit) {
    clipped = base::clipForLog(shown);
    shown = clipped;
  }
  std::string line;
  if (resource) {
    line = linePrefix(tagOf(call), 10 + shown.size());
    line += "Resource: ";
    line += shown;
  } else {
    line = linePrefix(tagOf(call), 7 + call.target.size() + shown.size());
    line += "Tool: ";
    line += call.target;
    if (!shown.empty()) {
      line += ' ';
      line += shown;
    }
  }
  // A handler that never blocks ends within microseconds on this thread:
  // its two lines go out in one write, with their own time stamps. One that
  // may wait shows its first line at once.
  if (call.kind == mcp::HandlerKind::NeverBlocks)
    base::processlog::hold(line);
  else
    base::processlog::write(line);
}

void CallLog::end(const mcp::CallInfo& call, const mcp::CallOutcome& outcome) {
  if (!logged(call)) return;
  int64_t ms = std::chrono::duration_cast<std::chrono::nanoseconds>(outcome.duration).count() / 1000000;
  // The response size is that of the result's content list as it is
  // written on its own; nothing when the call failed.
  const size_t size = outcome.error() ? 0 : outcome.answer->contentList.length;
  std::string line = linePrefix(tagOf(call), 80);
  line += call.method->feature == mcp::Feature::Tool ? "Tool completed" : "Resource finished";
  line += " in ";
  base::appendInt(line, ms);
  line += "ms - response size ";
  base::appendInt(line, static_cast<long long>(size));
  line += " bytes";
  base::processlog::write(line);
}

void LogBridge::handle(const mcp::LogRecord& record) {
  if (record.plain) return base::processlog::write(record.message);
  std::string_view session;
  for (const auto& a : record.attrs)
    if (a.key == "session_id") {
      session = a.value;
      break;
    }
  sessionLog(session, record.message);
}

std::shared_ptr<mcp::LogHandler> logHandler() {
  static auto handler = std::make_shared<LogBridge>();
  return handler;
}

}  // namespace kestrova::app
