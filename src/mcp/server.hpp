#pragma once

// The MCP server: identity, instructions and the feature tables (tools,
// resources, resource templates) with their handlers. Sessions
// (session.hpp) feed it messages through the method table (methods.hpp);
// transports feed sessions. The server never touches a file descriptor or
// a socket.

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "json/value.hpp"
#include "mcp/answer.hpp"
#include "mcp/log.hpp"
#include "mcp/model_types.hpp"
#include "mcp/observer.hpp"

namespace kestrova::mcp {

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
  // The caller of every request whose transport names none: the login name
  // over stdio, "token" behind the shared bearer token, else anonymous.
  model::CallerRef caller = model::anonymousCaller();
};

// The session-based protocol revisions this server speaks, newest first.
inline constexpr std::string_view supportedVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};
inline constexpr std::string_view fallbackVersion = "2025-06-18";
// Batches are refused from this revision on.
inline constexpr std::string_view noBatchVersion = "2025-06-18";
bool isSupportedVersion(std::string_view v);

struct Message;

class Server {
 public:
  Server(Implementation impl, ServerOptions opts);

  // Registration; all of it happens before the first session starts. A later
  // entry with the same key replaces the earlier one. Invalid descriptors are
  // refused with an error that stops start-up.
  base::Expected<void> add(model::ToolEntry entry);
  base::Expected<void> add(model::ResourceEntry entry);
  base::Expected<void> add(model::ResourceTemplateEntry entry);
  // Every entry of a provider, its tools first, then its resources, then its
  // resource templates.
  base::Expected<void> addProvider(const model::Provider& provider);
  // Shorthands for one entry.
  base::Expected<void> addTool(Tool tool, ToolHandler handler, HandlerKind kind = HandlerKind::MayBlock);
  base::Expected<void> addTool(Tool tool, AsyncToolHandler handler);
  base::Expected<void> addResource(Resource resource, ResourceHandler handler,
                                   HandlerKind kind = HandlerKind::MayBlock);
  base::Expected<void> addResource(Resource resource, AsyncResourceHandler handler);
  base::Expected<void> addResourceTemplate(ResourceTemplate tmpl, ResourceHandler handler,
                                           HandlerKind kind = HandlerKind::MayBlock);
  base::Expected<void> addResourceTemplate(ResourceTemplate tmpl, AsyncResourceHandler handler);

  const Implementation& implementation() const { return impl_; }
  const ServerOptions& options() const { return opts_; }
  // Whether an observer wants to know who the client is (CallInfo::client):
  // only then is it kept per session and read per call.
  bool needsClient() const { return needsClient_; }

  // Writes a framework record through the configured logger.
  void log(Level level, std::string message, std::vector<LogAttr> attrs = {}) const;
  void log(LogRecord record) const;

  // The results the server writes itself, as the members of their object
  // (see Result). `params` is the request's parsed params, null when absent.
  std::string initializeResult(std::string_view requestedVersion) const;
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
    const model::ToolEntry* tool = nullptr;
    // A resource's or a template's handlers.
    const ResourceHandler* resource = nullptr;
    const AsyncResourceHandler* asyncResource = nullptr;
    // Of the handler found; a call refused for its params never blocks.
    HandlerKind kind = HandlerKind::NeverBlocks;
    std::optional<RpcError> refusal;  // the params name nothing to call
    std::optional<CacheHint> cache;   // resources/read: the resource's own hint
    // Opened by the session for a call that runs a handler; handed to it
    // with the request.
    std::shared_ptr<RequestChannel> channel = nullptr;
    // Who asks: the message's caller, else the server's.
    model::CallerRef caller;

    bool resolved() const { return tool || resource || asyncResource; }
  };
  Target findTool(const Message& m) const;
  Target findResource(const Message& m) const;

  // Run the target's handler. The Async forms start it and hand its outcome
  // to `reply` once, on whatever thread the handler replied on; one that
  // throws before it replied is answered with internalError.
  model::ToolOutcome callTool(std::stop_token stop, const std::string& sessionId, const Target& t) const;
  model::ResourceOutcome readResource(std::stop_token stop, const std::string& sessionId,
                                      const Target& t) const;
  void startTool(std::stop_token stop, const std::string& sessionId, const Target& t,
                 model::ToolReply reply) const;
  void startRead(std::stop_token stop, const std::string& sessionId, const Target& t,
                 model::ResourceReply reply) const;

  // What a request whose handler threw is answered with: -32603 and a short
  // text. The exception goes no further, and one log line tells of it.
  RpcError internalError(std::string_view sessionId, std::string_view method, std::string_view target,
                         std::string_view what) const;

 private:
  // Points `t` at the handler a resources/read of `uri` goes to; false when
  // there is none.
  bool findResourceHandler(std::string_view uri, Target& t) const;

  Implementation impl_;
  ServerOptions opts_;
  model::CallerRef callerView_;  // opts_.caller, held without a share
  bool needsClient_ = false;     // an observer reads CallInfo::client
  // Keyed by name, URI and template text: std::map keeps them in byte order,
  // which is the order the lists are served in.
  std::map<std::string, model::ToolEntry> tools_;
  std::map<std::string, model::ResourceEntry> resources_;
  std::map<std::string, model::ResourceTemplateEntry> templates_;
};

}  // namespace kestrova::mcp
