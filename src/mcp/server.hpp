#pragma once

// The MCP server: identity, instructions, the feature tables (tools,
// resources, resource templates) and the handling of every method. Sessions
// (session.hpp) feed it messages; transports feed sessions. The server never
// touches a file descriptor or a socket.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "json/value.hpp"
#include "mcp/log.hpp"
#include "mcp/types.hpp"

namespace kestrova::mcp {

struct Implementation {
  std::string name;
  std::string version;
};

// What an observer learns of a request before its handler runs. The views
// stay valid until the matching end().
struct CallInfo {
  std::string_view method;
  std::string_view sessionId;  // empty for the stdio session
  // tools/call: the tool's name; resources/read: the URI; as the client sent
  // them. Empty for other methods.
  std::string_view target;
  std::string_view arguments;  // tools/call: the "arguments" bytes as sent; empty when absent
  // Whether a registered handler answers: false when the params name no
  // tool or resource, and the call is refused without running one.
  bool resolved = false;
  // A request of the stateless revision: it belongs to no session, and
  // `sessionId` names the connection's session at most (stdio).
  bool modern = false;
  // When resolved: the tool name, resource URI or URI template it was
  // registered under. Unlike `target`, one of a fixed few, and valid for the
  // server's life.
  std::string_view registered;
  // The handler never blocks: it answers on the calling thread before end
  // is called there, microseconds later.
  bool immediate = false;
};

// ... and after it ran.
struct CallOutcome {
  // The handler's own time: for tools/call and resources/read the tool's or
  // resource's handler, without decoding params or encoding the result.
  std::chrono::nanoseconds duration{};
  const RpcError* error = nullptr;  // the request failed with this error
  bool isError = false;             // a tool result that reports an error
  size_t resultSize = 0;            // bytes of the encoded result (0 on error)
  // tools/call and resources/read: bytes of the content list's JSON in the
  // result, as that list is written on its own ("null" when the handler gave
  // none); 0 on error and for other methods.
  size_t contentSize = 0;
};

// Sees every request that reaches its handler, on the thread that runs it:
// begin() just before, end() just after. Observers must be thread-safe, as
// requests run concurrently, and cheap, as they sit on every call's path.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // Whether this observer wants to hear of requests of `method`; the same
  // answer every time. A request no observer wants is not even timed, which
  // was most of the cost of observing a ping.
  virtual bool observes(std::string_view /*method*/) const { return true; }
  virtual void begin(const CallInfo&) {}
  virtual void end(const CallInfo&, const CallOutcome&) {}
};

struct ServerOptions {
  std::string instructions;
  std::shared_ptr<LogHandler> logger;  // may be null: records are dropped
  size_t pageSize = 1000;
  // Called in order around each request; none by default.
  std::vector<std::shared_ptr<CallObserver>> observers = {};
  // The stateless revision's cache hint for what never changes while the
  // process runs: discovery, the lists, and reads of resources without a
  // hint of their own. Public: it is the same for every caller.
  CacheHint lastingCache = {3600000, false};
};

// Protocol revisions this server speaks, newest first.
inline constexpr std::string_view supportedVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};
inline constexpr std::string_view fallbackVersion = "2025-06-18";
// Batches are refused from this revision on.
inline constexpr std::string_view noBatchVersion = "2025-06-18";
bool isSupportedVersion(std::string_view v);

class ServerSession;
struct Message;

class Server {
 public:
  Server(Implementation impl, ServerOptions opts);

  // Registration; all of it happens before the first session starts. A later
  // entry with the same key replaces the earlier one. Invalid descriptors are
  // refused with an error that stops start-up.
  base::Expected<void> addTool(Tool tool, ToolHandler handler, HandlerKind kind = HandlerKind::MayBlock);
  base::Expected<void> addResource(Resource resource, ResourceHandler handler,
                                   HandlerKind kind = HandlerKind::MayBlock);
  base::Expected<void> addResourceTemplate(ResourceTemplate tmpl, ResourceHandler handler,
                                           HandlerKind kind = HandlerKind::MayBlock);
  // The same for handlers that wait without a thread (HandlerKind::Async).
  base::Expected<void> addTool(Tool tool, AsyncToolHandler handler);
  base::Expected<void> addResource(Resource resource, AsyncResourceHandler handler);
  base::Expected<void> addResourceTemplate(ResourceTemplate tmpl, AsyncResourceHandler handler);

  const Implementation& implementation() const { return impl_; }
  const ServerOptions& options() const { return opts_; }

  // Writes a framework record through the configured logger.
  void log(Level level, std::string message, std::vector<LogAttr> attrs = {}) const;
  void log(LogRecord record) const;

  // Method handling, used by the method table (methods.hpp). `params` is the
  // request's parsed params (null when absent); results are JSON text.
  std::string initializeResult(std::string_view requestedVersion) const;
  // The stateless revision's discovery result, complete but for the fields
  // modernizeResult adds.
  std::string discoverResult() const;
  base::Expected<std::string, RpcError> listTools(const json::Value& params) const;
  base::Expected<std::string, RpcError> listResources(const json::Value& params) const;
  base::Expected<std::string, RpcError> listResourceTemplates(const json::Value& params) const;

  // What a tools/call or resources/read is for, found in its params once,
  // before the session decides where the call runs. The views point into the
  // request's message.
  struct Target {
    std::string_view name;        // the tool name or resource URI
    std::string_view arguments;   // tools/call: the raw "arguments"
    std::string_view registered;  // the key of the entry found, in the server's table
    const ToolHandler* tool = nullptr;
    const ResourceHandler* resource = nullptr;
    const AsyncToolHandler* asyncTool = nullptr;
    const AsyncResourceHandler* asyncResource = nullptr;
    // Of the handler found; a call refused for its params never blocks.
    HandlerKind kind = HandlerKind::NeverBlocks;
    std::optional<RpcError> refusal;  // the params name nothing to call
    std::optional<CacheHint> cache;   // resources/read: the resource's own hint
    // Opened by the session for a call that runs a handler; handed to it
    // with the request.
    std::shared_ptr<RequestChannel> channel = nullptr;
  };
  Target findTool(const Message& m) const;
  Target findResource(const Message& m) const;

  // Runs the target's handler and encodes its result, once.
  struct Handled {
    // The result's JSON; or, when `answered`, the whole answer around it.
    base::Expected<std::string, RpcError> result = std::string();
    bool answered = false;
    size_t resultSize = 0;  // the result's share of an answered `result`
    // The registered handler's own time; none when the row ran no such
    // handler, and the whole row is timed instead.
    std::optional<std::chrono::nanoseconds> duration;
    bool isError = false;
    size_t contentSize = 0;
  };
  // Both encode the result straight into the answer to request `id`.
  Handled callTool(std::stop_token stop, const std::string& sessionId, const Target& t,
                   std::string_view id) const;
  Handled readResource(std::stop_token stop, const std::string& sessionId, const Target& t,
                       std::string_view id) const;
  // The same for an Async target: `done` gets what the others return, once,
  // on whatever thread the handler replied on.
  using Done = std::function<void(Handled)>;
  void startTool(std::stop_token stop, const std::string& sessionId, const Target& t, std::string id,
                 Done done) const;
  void startRead(std::stop_token stop, const std::string& sessionId, const Target& t, std::string id,
                 Done done) const;

  // What a request whose handler threw is answered with: -32603 and a short
  // text. The exception goes no further, and one log line tells of it.
  Handled internalError(std::string_view sessionId, std::string_view method, std::string_view target,
                        std::string_view what) const;

 private:
  // Async slots hold `async`; the others `handler`.
  struct ToolSlot {
    Tool tool;
    ToolHandler handler;
    HandlerKind kind = HandlerKind::MayBlock;
    AsyncToolHandler async = nullptr;
  };
  struct ResourceSlot {
    Resource resource;
    ResourceHandler handler;
    HandlerKind kind = HandlerKind::MayBlock;
    AsyncResourceHandler async = nullptr;
  };
  struct TemplateSlot {
    ResourceTemplate tmpl;
    ResourceHandler handler;
    HandlerKind kind = HandlerKind::MayBlock;
    AsyncResourceHandler async = nullptr;
  };

  base::Expected<void> putTool(Tool tool, ToolSlot slot);
  base::Expected<void> putResource(Resource resource, ResourceSlot slot);
  base::Expected<void> putTemplate(ResourceTemplate tmpl, TemplateSlot slot);

  // Points `t` at the handler a resources/read of `uri` goes to; false when
  // there is none.
  bool findResourceHandler(std::string_view uri, Target& t) const;

  Implementation impl_;
  ServerOptions opts_;
  // Keyed by name, URI and template text: std::map keeps them in byte order,
  // which is the order the lists are served in.
  std::map<std::string, ToolSlot> tools_;
  std::map<std::string, ResourceSlot> resources_;
  std::map<std::string, TemplateSlot> templates_;
};

}  // namespace kestrova::mcp
