#include "mcp/server.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "base/url.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "mcp/uri_template.hpp"

namespace kestrova::mcp {
namespace {

using base::cat;
using base::Error;
using base::unexpected;

RpcError invalidParams(std::string msg) { return RpcError{codes::invalidParams, std::move(msg), {}}; }

// Tool names: 1 to 128 characters from letters, digits, '_', '-' and '.'.
std::string toolNameProblem(std::string_view name) {
  if (name.empty()) return "empty";
  if (name.size() > 128) return "longer than 128 characters";
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
      return cat("contains invalid character ", base::quote(std::string_view(&c, 1)));
  return {};
}

// The top-level "type" of a schema document must be exactly "object".
bool isObjectSchema(std::string_view schema) {
  auto v = json::parse(schema);
  if (!v || !v->isObject()) return false;
  const json::Value* t = v->find("type");
  return t && t->isString() && t->text == "object";
}

// Cursors are opaque to clients: the key of the last item served, hex-encoded.
std::string encodeCursor(std::string_view key) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : key) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool decodeCursor(std::string_view cur, std::string& key) {
  if (cur.size() % 2) return false;
  key.clear();
  for (size_t i = 0; i < cur.size(); i += 2) {
    auto val = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = val(cur[i]), lo = val(cur[i + 1]);
    if (hi < 0 || lo < 0) return false;
    key += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// Decodes optional params of a list request into the cursor's key.
base::Expected<std::string, RpcError> listCursor(std::string_view params) {
  if (params.empty() || params == "null") return std::string();
  auto v = json::parse(params);
  if (!v || !v->isObject()) return unexpected(invalidParams("invalid params: expected an object"));
  const json::Value* c = v->find("cursor");
  if (!c || c->isNull()) return std::string();
  std::string key;
  if (!c->isString() || !decodeCursor(c->text, key)) return unexpected(invalidParams("invalid cursor"));
  return key;
}

template <class Map, class WriteItem>
base::Expected<std::string, RpcError> page(const Map& items, std::string_view params, size_t pageSize,
                                           std::string_view member, WriteItem writeItem) {
  auto cursor = listCursor(params);
  if (!cursor) return unexpected(cursor.error());
  auto it = cursor->empty() ? items.begin() : items.upper_bound(*cursor);
  std::string out;
  json::Writer w(out);
  w.beginObject().key(member).beginArray();
  size_t n = 0;
  std::string last;
  for (; it != items.end() && n < pageSize; ++it, ++n) {
    writeItem(w, it->second);
    last = it->first;
  }
  w.endArray();
  if (it != items.end()) w.key("nextCursor").string(encodeCursor(last));
  w.endObject();
  return out;
}

void optionalString(json::Writer& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.key(key).string(value);
}

// Decodes the params object of a call; `what` names the member that must be there.
base::Expected<json::Value, RpcError> paramsObject(std::string_view params) {
  if (params.empty() || params == "null") return unexpected(invalidParams("invalid params: missing params"));
  auto v = json::parse(params);
  if (!v) return unexpected(invalidParams(cat("invalid params: ", v.error().message)));
  if (!v->isObject()) return unexpected(invalidParams("invalid params: expected an object"));
  return std::move(*v);
}

}  // namespace

bool isSupportedVersion(std::string_view v) {
  return std::find(std::begin(supportedVersions), std::end(supportedVersions), v) !=
         std::end(supportedVersions);
}

Server::Server(Implementation impl, ServerOptions opts) : impl_(std::move(impl)), opts_(std::move(opts)) {
  if (opts_.pageSize == 0) opts_.pageSize = 1000;
}

void Server::log(Level level, std::string message, std::vector<LogAttr> attrs) const {
  if (!opts_.logger || !opts_.logger->enabled(level)) return;
  opts_.logger->handle(LogRecord{level, std::move(message), std::move(attrs)});
}

base::Expected<void> Server::addTool(Tool tool, ToolHandler handler, HandlerKind kind) {
  if (std::string problem = toolNameProblem(tool.name); !problem.empty())
    log(Level::Error, cat("AddTool: invalid tool name ", base::quote(tool.name), ": ", problem));
  if (tool.inputSchema.empty())
    return unexpected(Error(cat("AddTool ", base::quote(tool.name), ": missing input schema")));
  if (!isObjectSchema(tool.inputSchema))
    return unexpected(
        Error(cat("AddTool ", base::quote(tool.name), ": input schema must have type \"object\"")));
  if (!tool.outputSchema.empty() && !isObjectSchema(tool.outputSchema))
    return unexpected(
        Error(cat("AddTool ", base::quote(tool.name), ": output schema must have type \"object\"")));
  std::string key = tool.name;
  tools_[key] = ToolSlot{std::move(tool), std::move(handler), kind};
  return {};
}

base::Expected<void> Server::addResource(Resource resource, ResourceHandler handler, HandlerKind kind) {
  if (auto u = base::parseUrl(resource.uri); !u) return unexpected(u.error());
  std::string key = resource.uri;
  resources_[key] = ResourceSlot{std::move(resource), std::move(handler), kind};
  return {};
}

base::Expected<void> Server::addResourceTemplate(ResourceTemplate tmpl, ResourceHandler handler,
                                                 HandlerKind kind) {
  if (auto ok = validateUriTemplate(tmpl.uriTemplate); !ok)
    return unexpected(
        Error::wrap(cat("URI template ", base::quote(tmpl.uriTemplate), " is invalid"), ok.error()));
  std::string key = tmpl.uriTemplate;
  templates_[key] = TemplateSlot{std::move(tmpl), std::move(handler), kind};
  return {};
}

std::string Server::initializeResult(std::string_view requestedVersion) const {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("capabilities").beginObject();
  w.key("logging").beginObject().endObject();
  if (!resources_.empty() || !templates_.empty())
    w.key("resources").beginObject().key("listChanged").boolean(true).endObject();
  if (!tools_.empty()) w.key("tools").beginObject().key("listChanged").boolean(true).endObject();
  w.endObject();
  if (!opts_.instructions.empty()) w.key("instructions").string(opts_.instructions);
  w.key("protocolVersion").string(isSupportedVersion(requestedVersion) ? requestedVersion : fallbackVersion);
  w.key("serverInfo")
      .beginObject()
      .key("name")
      .string(impl_.name)
      .key("version")
      .string(impl_.version)
      .endObject();
  w.endObject();
  return out;
}

base::Expected<std::string, RpcError> Server::listTools(std::string_view params) const {
  return page(tools_, params, opts_.pageSize, "tools", [](json::Writer& w, const ToolSlot& s) {
    w.beginObject().key("name").string(s.tool.name);
    optionalString(w, "title", s.tool.title);
    optionalString(w, "description", s.tool.description);
    w.key("inputSchema").raw(s.tool.inputSchema);
    if (!s.tool.outputSchema.empty()) w.key("outputSchema").raw(s.tool.outputSchema);
    w.endObject();
  });
}

base::Expected<std::string, RpcError> Server::listResources(std::string_view params) const {
  return page(resources_, params, opts_.pageSize, "resources", [](json::Writer& w, const ResourceSlot& s) {
    w.beginObject().key("uri").string(s.resource.uri).key("name").string(s.resource.name);
    optionalString(w, "title", s.resource.title);
    optionalString(w, "description", s.resource.description);
    optionalString(w, "mimeType", s.resource.mimeType);
    w.endObject();
  });
}

base::Expected<std::string, RpcError> Server::listResourceTemplates(std::string_view params) const {
  return page(templates_, params, opts_.pageSize, "resourceTemplates",
              [](json::Writer& w, const TemplateSlot& s) {
                w.beginObject().key("uriTemplate").string(s.tmpl.uriTemplate).key("name").string(s.tmpl.name);
                optionalString(w, "title", s.tmpl.title);
                optionalString(w, "description", s.tmpl.description);
                optionalString(w, "mimeType", s.tmpl.mimeType);
                w.endObject();
              });
}

base::Expected<std::string, RpcError> Server::callTool(std::stop_token stop, const std::string& sessionId,
                                                       std::string_view params) const {
  auto p = paramsObject(params);
  if (!p) return unexpected(p.error());
  const json::Value* name = p->find("name");
  if (!name || !name->isString()) return unexpected(invalidParams("invalid params: missing tool name"));
  auto it = tools_.find(name->text);
  if (it == tools_.end()) return unexpected(invalidParams(cat("unknown tool ", base::quote(name->text))));
  CallToolRequest req;
  req.sessionId = sessionId;
  req.name = name->text;
  if (const json::Value* args = p->find("arguments"))
    req.arguments.assign(params.substr(args->begin, args->end - args->begin));
  auto r = it->second.handler(stop, req);
  if (!r) return unexpected(r.error());
  if (!r->encoded.empty()) return std::move(r->encoded);
  return callToolResultJson(*r);
}

base::Expected<std::string, RpcError> Server::readResource(std::stop_token stop, const std::string& sessionId,
                                                           std::string_view params) const {
  auto p = paramsObject(params);
  if (!p) return unexpected(p.error());
  const json::Value* uri = p->find("uri");
  if (!uri || !uri->isString()) return unexpected(invalidParams("invalid params: missing uri"));
  ReadResourceRequest req{sessionId, uri->text};
  const ResourceHandler* handler = findResourceHandler(uri->text, nullptr);
  if (!handler) return unexpected(resourceNotFound(uri->text));
  auto r = (*handler)(stop, req);
  if (!r) return unexpected(r.error());
  if (!r->encoded.empty()) return std::move(r->encoded);
  return readResourceResultJson(*r);
}

const ResourceHandler* Server::findResourceHandler(std::string_view uri, HandlerKind* kind) const {
  if (auto it = resources_.find(std::string(uri)); it != resources_.end()) {
    if (kind) *kind = it->second.kind;
    return &it->second.handler;
  }
  for (const auto& [key, slot] : templates_)
    if (matchUriTemplate(key, uri)) {
      if (kind) *kind = slot.kind;
      return &slot.handler;
    }
  return nullptr;
}

bool Server::neverBlocks(std::string_view method, std::string_view params) const {
  if (method == "tools/list" || method == "resources/list" || method == "resources/templates/list")
    return true;
  if (method != "tools/call" && method != "resources/read") return false;
  auto p = paramsObject(params);
  if (!p) return true;
  if (method == "tools/call") {
    const json::Value* name = p->find("name");
    if (!name || !name->isString()) return true;
    auto it = tools_.find(name->text);
    return it == tools_.end() || it->second.kind == HandlerKind::NeverBlocks;
  }
  const json::Value* uri = p->find("uri");
  if (!uri || !uri->isString()) return true;
  HandlerKind kind = HandlerKind::NeverBlocks;
  findResourceHandler(uri->text, &kind);
  return kind == HandlerKind::NeverBlocks;
}

}  // namespace kestrova::mcp
