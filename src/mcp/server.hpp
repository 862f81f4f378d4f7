#pragma once

// The MCP server: identity, instructions, the feature tables (tools,
// resources, resource templates) and the handling of every method. Sessions
// (session.hpp) feed it messages; transports feed sessions. The server never
// touches a file descriptor or a socket.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "mcp/log.hpp"
#include "mcp/types.hpp"

namespace kestrova::mcp {

struct Implementation {
  std::string name;
  std::string version;
};

struct ServerOptions {
  std::string instructions;
  std::shared_ptr<LogHandler> logger;  // may be null: records are dropped
  size_t pageSize = 1000;
};

// Protocol revisions this server speaks, newest first.
inline constexpr std::string_view supportedVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};
inline constexpr std::string_view fallbackVersion = "2025-06-18";
// Batches are refused from this revision on.
inline constexpr std::string_view noBatchVersion = "2025-06-18";
bool isSupportedVersion(std::string_view v);

class ServerSession;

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

  const Implementation& implementation() const { return impl_; }
  const ServerOptions& options() const { return opts_; }

  // Writes a framework record through the configured logger.
  void log(Level level, std::string message, std::vector<LogAttr> attrs = {}) const;

  // Method handling, used by sessions. `result` receives the JSON text of the
  // result on success.
  std::string initializeResult(std::string_view requestedVersion) const;
  base::Expected<std::string, RpcError> listTools(std::string_view params) const;
  base::Expected<std::string, RpcError> listResources(std::string_view params) const;
  base::Expected<std::string, RpcError> listResourceTemplates(std::string_view params) const;
  base::Expected<std::string, RpcError> callTool(std::stop_token stop, const std::string& sessionId,
                                                 std::string_view params) const;
  base::Expected<std::string, RpcError> readResource(std::stop_token stop, const std::string& sessionId,
                                                     std::string_view params) const;

  // Whether handling the request never blocks, so that a session may handle
  // it on the thread that read it: the lists, malformed calls (answered with
  // an error at once), and calls and reads whose handler was registered as
  // NeverBlocks.
  bool neverBlocks(std::string_view method, std::string_view params) const;

 private:
  struct ToolSlot {
    Tool tool;
    ToolHandler handler;
    HandlerKind kind = HandlerKind::MayBlock;
  };
  struct ResourceSlot {
    Resource resource;
    ResourceHandler handler;
    HandlerKind kind = HandlerKind::MayBlock;
  };
  struct TemplateSlot {
    ResourceTemplate tmpl;
    ResourceHandler handler;
    HandlerKind kind = HandlerKind::MayBlock;
  };

  // The handler slot a resources/read of `uri` goes to, or null.
  const ResourceHandler* findResourceHandler(std::string_view uri, HandlerKind* kind) const;

  Implementation impl_;
  ServerOptions opts_;
  // Keyed by name, URI and template text: std::map keeps them in byte order,
  // which is the order the lists are served in.
  std::map<std::string, ToolSlot> tools_;
  std::map<std::string, ResourceSlot> resources_;
  std::map<std::string, TemplateSlot> templates_;
};

}  // namespace kestrova::mcp
