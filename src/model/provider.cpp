/*
 * Builds entries of kind Async: the plain handler slot stays empty and the reply-style handler is
 * moved in, so Kind always agrees with the handler that is set.
 */
#include "model/provider.hpp"

namespace kestrova::model {

ToolEntry asyncEntry(Tool tool, AsyncToolHandler handler) {
  return ToolEntry{std::move(tool), nullptr, HandlerKind::Async, std::move(handler)};
}

ResourceEntry asyncEntry(Resource resource, AsyncResourceHandler handler) {
  return ResourceEntry{std::move(resource), nullptr, HandlerKind::Async, std::move(handler)};
}

ResourceTemplateEntry asyncEntry(ResourceTemplate tmpl, AsyncResourceHandler handler) {
  return ResourceTemplateEntry{std::move(tmpl), nullptr, HandlerKind::Async, std::move(handler)};
}

}  // namespace kestrova::model
