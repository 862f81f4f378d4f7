#pragma once

// The tools and resources that the session and transcript tests talk to: one
// of each behaviour they need, registered on a server the test makes.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "mcp/server.hpp"

namespace kestrova::testing {

// "echo" answers with its raw arguments (and, when they start with
// {"log":, first sends a "notifications/message" at info level and one at
// debug level), "wait" blocks until cancelled (then calls `onWaitEnded` with
// whether it was stopped), "zeta" answers with no content list;
// "test://fixed" is a fixed text and "test://items/{item}" a template whose
// "missing" item is not found and "broken" item fails; its items may be
// kept 30 s, by the caller only.
inline void addTestFeatures(mcp::Server& server, std::function<void(bool stopped)> onWaitEnded = {}) {
  using ToolResult = base::Expected<mcp::CallToolResult, mcp::RpcError>;
  using ReadResult = base::Expected<mcp::ReadResourceResult, mcp::RpcError>;
  auto ok = server.addTool(
      mcp::Tool{"echo", "", "Echoes its raw arguments", R"({"type":"object"})", ""},
      [](std::stop_token, const mcp::CallToolRequest& r) {
        if (r.channel && r.arguments.starts_with("{\"log\":")) {
          r.channel->notify("notifications/message", R"({"level":"info","data":"echo called"})");
          r.channel->notify("notifications/message", R"({"level":"debug","data":"echo details"})");
        }
        return ToolResult(mcp::textResult("args=" + r.arguments));
      });
  EXPECT_TRUE(ok);
  ok = server.addTool(mcp::Tool{"wait", "", "Waits until cancelled", R"({"type":"object"})", ""},
                      [onWaitEnded](std::stop_token stop, const mcp::CallToolRequest&) {
                        std::mutex mu;
                        std::condition_variable_any cv;
                        std::unique_lock lock(mu);
                        cv.wait(lock, stop, [] { return false; });
                        if (onWaitEnded) onWaitEnded(stop.stop_requested());
                        return ToolResult(mcp::textResult("stopped", true));
                      });
  EXPECT_TRUE(ok);
  ok = server.addTool(
      mcp::Tool{"zeta", "", "Listed last", R"({"type":"object"})", ""},
      [](std::stop_token, const mcp::CallToolRequest&) { return ToolResult(mcp::CallToolResult{}); });
  EXPECT_TRUE(ok);
  ok = server.addResource(mcp::Resource{"test://fixed", "fixed", "Fixed", "A fixed text", "text/plain"},
                          [](std::stop_token, const mcp::ReadResourceRequest& r) {
                            mcp::ReadResourceResult res;
                            res.contents.push_back({r.uri, "text/plain", "fixed <text>"});
                            return ReadResult(res);
                          });
  EXPECT_TRUE(ok);
  ok = server.addResourceTemplate(mcp::ResourceTemplate{"test://items/{item}", "item", "Item", "One item",
                                                        "text/plain", mcp::CacheHint{30000, true}},
                                  [](std::stop_token, const mcp::ReadResourceRequest& r) -> ReadResult {
                                    if (r.uri == "test://items/missing")
                                      return base::unexpected(mcp::resourceNotFound(r.uri));
                                    if (r.uri == "test://items/broken")
                                      return base::unexpected(mcp::RpcError{0, "backend down", {}});
                                    mcp::ReadResourceResult res;
                                    res.contents.push_back({r.uri, "text/plain", "item"});
                                    return res;
                                  });
  EXPECT_TRUE(ok);
}

}  // namespace kestrova::testing
