#pragma once

// The contract between the server assembly and a back end: a provider hands
// over its tools, resources and resource templates, each with its handler.

#include <vector>

#include "mcp/types.hpp"

namespace kestrova::srv {

struct ToolEntry {
  mcp::Tool Tool;
  mcp::ToolHandler Handler;
};

struct ResourceEntry {
  mcp::Resource Resource;
  mcp::ResourceHandler Handler;
};

struct ResourceTemplateEntry {
  mcp::ResourceTemplate Template;
  mcp::ResourceHandler Handler;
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
