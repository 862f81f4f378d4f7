#include "app/call_log.hpp"

#include <chrono>
#include <ctime>

#include "base/log.hpp"
#include "base/strings.hpp"

namespace kestrova::app {
namespace {

std::string& tag() {
  static std::string t;
  return t;
}

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
             .count() /
         1000000;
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

void sessionLog(std::string_view sessionId, std::string_view message) {
  std::string line = "[ses=";
  line += sessionId.empty() ? std::string_view(tag()) : sessionId;
  line += "] ";
  line += message;
  base::processlog::write(line);
}

mcp::ToolHandler wrapTool(mcp::ToolHandler handler) {
  return [handler = std::move(handler)](
             std::stop_token stop,
             const mcp::CallToolRequest& req) -> base::Expected<mcp::CallToolResult, mcp::RpcError> {
    std::string line = base::cat("Tool: ", req.name);
    if (!req.arguments.empty()) {
      line += ' ';
      line += req.arguments;
    }
    sessionLog(req.sessionId, line);
    auto start = std::chrono::steady_clock::now();
    auto result = handler(stop, req);
    int64_t ms = millisSince(start);
    // The size of what the client receives as content, measured after the
    // clock stopped so the encoding is not part of the call's time. The
    // encoded result goes on to the client, so the text is written once.
    size_t size = 0;
    if (result) result->encoded = mcp::callToolResultJson(*result, &size);
    sessionLog(req.sessionId, base::cat("Tool completed in ", ms, "ms - response size ", size, " bytes"));
    return result;
  };
}

mcp::ResourceHandler wrapResource(mcp::ResourceHandler handler) {
  return [handler = std::move(handler)](
             std::stop_token stop,
             const mcp::ReadResourceRequest& req) -> base::Expected<mcp::ReadResourceResult, mcp::RpcError> {
    sessionLog(req.sessionId, base::cat("Resource: ", req.uri));
    auto start = std::chrono::steady_clock::now();
    auto result = handler(stop, req);
    int64_t ms = millisSince(start);
    size_t size = 0;
    if (result) result->encoded = mcp::readResourceResultJson(*result, &size);
    sessionLog(req.sessionId, base::cat("Resource finished in ", ms, "ms - response size ", size, " bytes"));
    return result;
  };
}

void LogBridge::handle(const mcp::LogRecord& record) {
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
