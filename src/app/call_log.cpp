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

namespace {

// Runs a handler between its two log lines: `entry` on the way in, and on the
// way out `finished` with the time the handler took and the size of the
// content list the client receives. The result is encoded here, after the
// clock stopped so that encoding is not part of the call's time, and goes on
// encoded, so that the text is written once.
template <class Handler, class Request, class Result>
base::Expected<Result, mcp::RpcError> logged(const Handler& handler, std::stop_token stop, const Request& req,
                                             std::string_view entry, std::string_view finished,
                                             std::string (*encode)(const Result&, size_t*)) {
  sessionLog(req.sessionId, entry);
  auto start = std::chrono::steady_clock::now();
  base::Expected<Result, mcp::RpcError> result = handler(stop, req);
  int64_t ms = millisSince(start);
  size_t size = 0;
  if (result) result->encoded = encode(*result, &size);
  sessionLog(req.sessionId, base::cat(finished, " in ", ms, "ms - response size ", size, " bytes"));
  return result;
}

}  // namespace

mcp::ToolHandler wrapTool(mcp::ToolHandler handler) {
  return [handler = std::move(handler)](std::stop_token stop, const mcp::CallToolRequest& req) {
    std::string entry = base::cat("Tool: ", req.name);
    if (!req.arguments.empty()) {
      entry += ' ';
      entry += req.arguments;
    }
    return logged(handler, std::move(stop), req, entry, "Tool completed", &mcp::callToolResultJson);
  };
}

mcp::ResourceHandler wrapResource(mcp::ResourceHandler handler) {
  return [handler = std::move(handler)](std::stop_token stop, const mcp::ReadResourceRequest& req) {
    return logged(handler, std::move(stop), req, base::cat("Resource: ", req.uri), "Resource finished",
                  &mcp::readResourceResultJson);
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
