/*
 * Registers a provider's entries on the MCP server and then stands between the two on every
 * request. The toMcp overloads do the translation: those for descriptors run at registration,
 * while those for handlers return closures that build the provider's request, call the stored
 * handler and convert its result or failure on the way back. put picks the blocking or the
 * asynchronous form for an entry, and registerProvider feeds it tools, resources and templates in
 * that order until one is refused.
 */
#include "app/provider_adapter.hpp"

#include <utility>

namespace kestrova::app {
namespace {

mcp::Tool toMcp(srv::ToolDescriptor d) {
  mcp::Tool t{std::move(d.name),        std::move(d.title),        std::move(d.description),
              std::move(d.inputSchema), std::move(d.outputSchema), std::nullopt};
  // Without hints the annotations stay nullopt, which is distinct from hints that are all false.
  if (d.hints)
    t.annotations = mcp::ToolAnnotations{d.hints->readOnly, d.hints->destructive, d.hints->idempotent,
                                         d.hints->openWorld};
  return t;
}

// What the back end fetches per caller is kept half a minute, by that caller
// alone; lasting text takes the server's long public hint.
std::optional<mcp::CacheHint> toMcp(srv::Freshness f) {
  if (f == srv::Freshness::PerCaller) return mcp::CacheHint{30000, true};
  return std::nullopt;
}

mcp::Resource toMcp(srv::ResourceDescriptor d) {
  return mcp::Resource{std::move(d.uri),         std::move(d.name),     std::move(d.title),
                       std::move(d.description), std::move(d.mimeType), toMcp(d.freshness)};
}

mcp::ResourceTemplate toMcp(srv::ResourceTemplateDescriptor d) {
  return mcp::ResourceTemplate{std::move(d.uriTemplate), std::move(d.name),     std::move(d.title),
                               std::move(d.description), std::move(d.mimeType), toMcp(d.freshness)};
}

mcp::HandlerKind toMcp(srv::HandlerKind k) {
  return k == srv::HandlerKind::NeverBlocks ? mcp::HandlerKind::NeverBlocks : mcp::HandlerKind::MayBlock;
}

// The errors clients have always received: a missing resource is the
// protocol's "Resource not found" with the URI as data; a back end that could
// not answer passes its own text on, under code 0.
mcp::RpcError toMcp(srv::Failure f) {
  // For ResourceNotFound the failure's text serves as the URI. With no default label, a compiler
  // that checks enum switches can point out a newly added kind.
  switch (f.kind) {
    case srv::FailureKind::ResourceNotFound: return mcp::resourceNotFound(f.text);
    case srv::FailureKind::BackendFailed: break;
  }
  return mcp::RpcError{0, std::move(f.text), {}};
}

// Results are moved, not copied: a report's text can run to megabytes.
mcp::CallToolResult toMcp(srv::ToolResult r) {
  mcp::CallToolResult out;
  // Engaged even when the provider returned no items, so the result carries an empty list rather
  // than none.
  out.content.emplace();
  out.content->reserve(r.content.size());
  for (auto& item : r.content)
    out.content->push_back(mcp::Content{"text", std::move(item.text), item.lasting});
  out.isError = r.isError;
  return out;
}

mcp::ReadResourceResult toMcp(srv::ResourceResult r) {
  mcp::ReadResourceResult out;
  out.contents.emplace();
  out.contents->reserve(r.contents.size());
  for (auto& c : r.contents)
    out.contents->push_back(
        mcp::ResourceContents{std::move(c.uri), std::move(c.mimeType), std::move(c.text), c.lasting});
  return out;
}

// Progress goes out on the request's own channel, and only when its client
// asked for it.
srv::Progress progressOf(const std::shared_ptr<mcp::RequestChannel>& channel) {
  if (!channel || !channel->wantsProgress()) return {};
  // The callback holds its own shared_ptr, so the channel lives for as long as a handler keeps the
  // callback, even past the request object.
  return srv::Progress(
      [channel](double progress, std::string_view message) { channel->progress(progress, message); });
}

mcp::ToolHandler toMcp(srv::ToolHandler handler) {
  // The closure owns the handler and calls it for each request, so the handler must not be moved
  // out during a call.
  return [handler = std::move(handler)](
             std::stop_token stop,
             const mcp::CallToolRequest& req) -> base::Expected<mcp::CallToolResult, mcp::RpcError> {
    auto r = handler(std::move(stop),
                     srv::ToolRequest{req.sessionId, req.name, req.arguments, progressOf(req.channel)});
    if (!r) return base::unexpected(toMcp(std::move(r.error())));
    return toMcp(std::move(*r));
  };
}

mcp::AsyncToolHandler toMcp(srv::AsyncToolHandler handler) {
  return [handler = std::move(handler)](std::stop_token stop, const mcp::CallToolRequest& req,
                                        mcp::Reply<mcp::CallToolResult> reply) {
    // The reply moves into the completion callback, so the answer may come after this closure has
    // returned.
    handler(std::move(stop),
            srv::ToolRequest{req.sessionId, req.name, req.arguments, progressOf(req.channel)},
            [reply = std::move(reply)](srv::ToolOutcome r) {
              // Returning here keeps a failure from reaching the success reply below, which would
              // dereference an outcome that holds no value.
              if (!r) return reply(base::unexpected(toMcp(std::move(r.error()))));
              reply(toMcp(std::move(*r)));
            });
  };
}

mcp::AsyncResourceHandler toMcp(srv::AsyncResourceHandler handler) {
  return [handler = std::move(handler)](std::stop_token stop, const mcp::ReadResourceRequest& req,
                                        mcp::Reply<mcp::ReadResourceResult> reply) {
    handler(std::move(stop), srv::ResourceRequest{req.sessionId, req.uri, progressOf(req.channel)},
            [reply = std::move(reply)](srv::ResourceOutcome r) {
              if (!r) return reply(base::unexpected(toMcp(std::move(r.error()))));
              reply(toMcp(std::move(*r)));
            });
  };
}

mcp::ResourceHandler toMcp(srv::ResourceHandler handler) {
  return [handler = std::move(handler)](
             std::stop_token stop,
             const mcp::ReadResourceRequest& req) -> base::Expected<mcp::ReadResourceResult, mcp::RpcError> {
    auto r = handler(std::move(stop), srv::ResourceRequest{req.sessionId, req.uri, progressOf(req.channel)});
    if (!r) return base::unexpected(toMcp(std::move(r.error())));
    return toMcp(std::move(*r));
  };
}

// Each entry goes in with the one handler it carries.
template <class Entry, class Add>
base::Expected<void> put(Entry& e, auto descriptor, Add add) {
  // A set AsyncHandler wins, and the entry's Handler and Kind are then ignored; Kind goes only
  // with the blocking form. The chosen handler is moved out, so an entry can be put only once.
  if (e.AsyncHandler) return add(std::move(descriptor), toMcp(std::move(e.AsyncHandler)));
  return add(std::move(descriptor), toMcp(std::move(e.Handler)), toMcp(e.Kind));
}

}  // namespace

base::Expected<void> registerProvider(mcp::Server& server, const srv::Provider& provider) {
  // Generic lambdas, because put calls add with two arguments or three and with differing handler
  // types; a single member pointer would fix one signature.
  auto addTool = [&](auto&&... a) { return server.addTool(std::forward<decltype(a)>(a)...); };
  auto addResource = [&](auto&&... a) { return server.addResource(std::forward<decltype(a)>(a)...); };
  auto addTemplate = [&](auto&&... a) { return server.addResourceTemplate(std::forward<decltype(a)>(a)...); };
  // The first refusal returns at once; entries accepted before it are not withdrawn here.
  for (auto& e : provider.Tools())
    if (auto r = put(e, toMcp(std::move(e.Tool)), addTool); !r) return r;
  for (auto& e : provider.Resources())
    if (auto r = put(e, toMcp(std::move(e.Resource)), addResource); !r) return r;
  for (auto& e : provider.ResourceTemplates())
    if (auto r = put(e, toMcp(std::move(e.Template)), addTemplate); !r) return r;
  return {};
}

}  // namespace kestrova::app
