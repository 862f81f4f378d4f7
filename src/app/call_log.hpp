#pragma once

// The session-tagged side of the process log: one line before and one after
// every tool call and resource read (an observer of the MCP server), and the
// bridge that turns the MCP framework's records into log lines.

#include <memory>
#include <string>
#include <string_view>

#include "mcp/log.hpp"
#include "mcp/methods.hpp"
#include "mcp/server.hpp"

namespace kestrova::app {

// "stdio-YYMMDD-HHMM" from the local start time; it stands for every empty
// session identifier. Computed once, before any thread starts.
const std::string& stdioSessionID();
void initStdioSessionID();

// Writes "[ses=<id>] <message>" (the stdio tag when the id is empty).
void sessionLog(std::string_view sessionId, std::string_view message);

// "Tool: <name> <arguments>" before a tool's handler runs and "Tool completed
// in <ms>ms - response size <n> bytes" after it; "Resource: <uri>" and
// "Resource finished in ..." for a read. The time is the handler's, the size
// that of the content list the client receives (0 when the call failed).
// Calls refused before a handler ran leave no lines.
class CallLog : public mcp::CallObserver {
 public:
  bool observes(const mcp::Method& method) const override;
  void begin(const mcp::CallInfo& call) override;
  void end(const mcp::CallInfo& call, const mcp::CallOutcome& outcome) override;
};

// Maps a framework record to a session line: the message, behind the prefix
// of its first "session_id" attribute; level and other attributes dropped.
// A plain record is written as it stands.
class LogBridge : public mcp::LogHandler {
 public:
  void handle(const mcp::LogRecord& record) override;
};

std::shared_ptr<mcp::LogHandler> logHandler();

}  // namespace kestrova::app
