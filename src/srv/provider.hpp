#pragma once

// The contract between a back end and the server that publishes it: a
// provider hands over its tools, resources and resource templates, each with
// a descriptor and a handler.
//
// The contract has value types of its own (descriptors.hpp, requests.hpp,
// results.hpp, handlers.hpp) rather than the protocol framework's, so that a
// provider is written without knowing how requests arrive or how answers
// are encoded; the application's adapter turns both into the framework's
// forms. A provider then changes only when what it offers changes.

#include <vector>

#include "srv/descriptors.hpp"
#include "srv/handlers.hpp"

namespace kestrova::srv {

// Exactly one of Handler and AsyncHandler is set. Kind is Handler's: leave it
// MayBlock unless the handler only reads memory. A handler that waits on the
// network is better written as an AsyncHandler, which holds no thread while
// it waits.
struct ToolEntry {
  ToolDescriptor Tool;
  ToolHandler Handler;
  HandlerKind Kind = HandlerKind::MayBlock;
  AsyncToolHandler AsyncHandler = nullptr;
};

struct ResourceEntry {
  ResourceDescriptor Resource;
  ResourceHandler Handler;
  HandlerKind Kind = HandlerKind::MayBlock;
  AsyncResourceHandler AsyncHandler = nullptr;
};

struct ResourceTemplateEntry {
  ResourceTemplateDescriptor Template;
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

}  // namespace kestrova::srv
