#pragma once

// The session-tagged side of the process log: one line before and one after
// every tool call and resource read, and the bridge that turns the MCP
// framework's records into log lines.

#include <memory>
#include <string>
#include <string_view>

#include "mcp/log.hpp"
#include "mcp/types.hpp"

namespace kestrova::app {

// "stdio-YYMMDD-HHMM" from the local start time; it stands for every empty
// session identifier. Computed once, before any thread starts.
const std::string& stdioSessionID();
void initStdioSessionID();

// Writes "[ses=<id>] <message>" (the stdio tag when the id is empty).
void sessionLog(std::string_view sessionId, std::string_view message);

mcp::ToolHandler wrapTool(mcp::ToolHandler handler);
mcp::ResourceHandler wrapResource(mcp::ResourceHandler handler);

// Maps a framework record to a session line: the message, behind the prefix
// of its first "session_id" attribute; level and other attributes dropped.
class LogBridge : public mcp::LogHandler {
 public:
  void handle(const mcp::LogRecord& record) override;
};

std::shared_ptr<mcp::LogHandler> logHandler();

}  // namespace kestrova::app
