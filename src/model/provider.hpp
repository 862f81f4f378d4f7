#pragma once

// The contract between a back end and the server that publishes it: a
// provider hands over its tools, resources and resource templates, each with
// its descriptor and its handler, and the server keeps them as they are.

#include <vector>

#include "model/handlers.hpp"
#include "model/resource.hpp"
#include "model/tool.hpp"

namespace kestrova::model {

// Exactly one of Handler and AsyncHandler is set; Kind says which, and for
// Handler whether it may block: leave it MayBlock unless the handler only
// reads memory. A handler that waits on the network is better written as an
// AsyncHandler, which holds no thread while it waits.
struct ToolEntry {
  model::Tool Tool;
  ToolHandler Handler;
  HandlerKind Kind = HandlerKind::MayBlock;
  AsyncToolHandler AsyncHandler = nullptr;
};

struct ResourceEntry {
  model::Resource Resource;
  ResourceHandler Handler;
  HandlerKind Kind = HandlerKind::MayBlock;
  AsyncResourceHandler AsyncHandler = nullptr;
};

struct ResourceTemplateEntry {
  ResourceTemplate Template;
  ResourceHandler Handler;
  HandlerKind Kind = HandlerKind::MayBlock;
  AsyncResourceHandler AsyncHandler = nullptr;
};

// Each call builds a new list; an empty list means nothing of that kind.
// Handlers may be called from several threads at once and must only read
// shared state.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::vector<ResourceTemplateEntry> ResourceTemplates() const = 0;
  virtual std::vector<ResourceEntry> Resources() const = 0;
  virtual std::vector<ToolEntry> Tools() const = 0;
};

// Entries for handlers that wait without a thread.
ToolEntry asyncEntry(Tool tool, AsyncToolHandler handler);
ResourceEntry asyncEntry(Resource resource, AsyncResourceHandler handler);
ResourceTemplateEntry asyncEntry(ResourceTemplate tmpl, AsyncResourceHandler handler);

}  // namespace kestrova::model
