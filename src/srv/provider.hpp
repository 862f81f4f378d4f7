#pragma once

// The contract between the server assembly and a back end: a provider hands
// over its tools, resources and resource templates, each with its handler.

#include <vector>

#include "mcp/types.hpp"

namespace kestrova::srv {

// Kind says whether the handler may block (see mcp::HandlerKind); leave it
// MayBlock unless the handler only reads memory.
struct ToolEntry {
  mcp::Tool Tool;
  mcp::ToolHandler Handler;
  mcp::HandlerKind Kind = mcp::HandlerKind::MayBlock;
};

struct ResourceEntry {
  mcp::Resource Resource;
  mcp::ResourceHandler Handler;
  mcp::HandlerKind Kind = mcp::HandlerKind::MayBlock;
};

struct ResourceTemplateEntry {
  mcp::ResourceTemplate Template;
  mcp::ResourceHandler Handler;
  mcp::HandlerKind Kind = mcp::HandlerKind::MayBlock;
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

}  // namespace kestrova::srv
