/*
 * Holds the tables of tools, resources and resource templates, and answers from them. Registration
 * checks an entry and stores it under its name, URI or template text; the list methods then page
 * through a table in key order. A call goes in two steps: a find method turns the request's params
 * into a Target, holding either a handler or a refusal, and the call, read or start methods run
 * that handler. The tables have no lock, so they must be filled before requests are served.
 */
#include "mcp/server.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "base/url.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/stateless.hpp"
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
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold for a
  // byte above 127.
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
      return cat("contains invalid character ", base::quote(std::string_view(&c, 1)));
  return {};
}

// The top-level "type" of a schema document must be exactly "object".
bool isObjectSchema(std::string_view schema) {
  // Text that does not parse is treated like a schema of the wrong type, so callers report both
  // with one message.
  auto v = json::parse(schema);
  if (!v || !v->isObject()) return false;
  const json::Value* t = v->find("type");
  return t && t->isString() && t->text == "object";
}

// Cursors are opaque to clients: the key of the last item served, hex-encoded.
std::string encodeCursor(std::string_view key) {
  std::string out;
  out.reserve(key.size() * 2);
  // Two digits for each byte keep any key printable: "a-b" becomes "612d62".
  for (unsigned char c : key) base::appendHexByte(out, c);
  return out;
}

// Only the lower-case digits encodeCursor writes are taken back.
bool decodeCursor(std::string_view cur, std::string& key) {
  if (cur.size() % 2) return false;
  key.clear();
  auto digit = [](char c) {
    int v = base::hexValue(c);
    // A digit passes only if writing its value back gives the same character: 'a' stands for 10
    // and passes, 'A' does not. A key therefore has exactly one accepted cursor.
    return v >= 0 && base::hexLower[v] == c ? v : -1;
  };
  for (size_t i = 0; i < cur.size(); i += 2) {
    int hi = digit(cur[i]), lo = digit(cur[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For "61" this is 6 * 16 + 1 = 97, the byte 'a'.
    key += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// Decodes optional params of a list request into the cursor's key.
base::Expected<std::string, RpcError> listCursor(const json::Value& params) {
  // Missing params, like a missing or null cursor, give the empty key, which page() takes as the
  // start of the table.
  if (params.isNull()) return std::string();
  if (!params.isObject()) return unexpected(invalidParams("invalid params: expected an object"));
  const json::Value* c = params.find("cursor");
  if (!c || c->isNull()) return std::string();
  std::string key;
  if (!c->isString() || !decodeCursor(c->text, key)) return unexpected(invalidParams("invalid cursor"));
  return key;
}

// Writes the items after the cursor's key, up to pageSize of them, and a nextCursor if more
// remain. With a page size of 2 and the keys a, b and c, the first page holds a and b and the
// cursor "62"; the second resumes after b, holds c and has no cursor, which tells the client it is
// done.
template <class Map, class WriteItem>
base::Expected<std::string, RpcError> page(const Map& items, const json::Value& params, size_t pageSize,
                                           std::string_view member, WriteItem writeItem) {
  auto cursor = listCursor(params);
  if (!cursor) return unexpected(cursor.error());
  // Searching for the first key greater than the cursor's, rather than the key itself, lets a
  // cursor work even if its key is not in the table.
  auto it = cursor->empty() ? items.begin() : items.upper_bound(*cursor);
  std::string out;
  json::Writer w(out);
  w.key(member).beginArray();
  size_t n = 0;
  std::string last;
  for (; it != items.end() && n < pageSize; ++it, ++n) {
    writeItem(w, it->second);
    last = it->first;
  }
  w.endArray();
  // Stopping short of the end means the page is full, and as the constructor rules out a page size
  // of 0, `last` is then a key that was really served.
  if (it != items.end()) w.key("nextCursor").string(encodeCursor(last));
  return out;
}

void optionalString(json::Writer& w, std::string_view key, std::string_view value) {
  // An empty value means the descriptor has none, so the member is left out instead of being
  // written as an empty string.
  if (!value.empty()) w.key(key).string(value);
}

// The params object of a call, or why there is none.
base::Expected<const json::Value*, RpcError> paramsObject(const Message& m) {
  // Unlike a list request, a call cannot do without params, as they name what to call.
  if (m.paramsValue.isNull()) return unexpected(invalidParams("invalid params: missing params"));
  if (!m.paramsValue.isObject()) return unexpected(invalidParams("invalid params: expected an object"));
  // The pointer leads into the message, so it is good only as long as `m` is.
  return &m.paramsValue;
}

}  // namespace

bool isSupportedVersion(std::string_view v) {
  return std::find(std::begin(supportedVersions), std::end(supportedVersions), v) !=
         std::end(supportedVersions);
}

Server::Server(Implementation impl, ServerOptions opts) : impl_(std::move(impl)), opts_(std::move(opts)) {
  // A page size of 0 would give empty pages whose cursor never moves on, and a client following it
  // would loop forever.
  if (opts_.pageSize == 0) opts_.pageSize = 1000;
  if (!opts_.caller) opts_.caller = model::anonymousCaller();
  // The server's own caller lives as long as the server, so its requests
  // hold it without a share: copying a shared pointer that owns nothing is
  // free, where every call's copies of one shared count made the cores take
  // its cache line in turn.
  callerView_ = model::CallerRef(model::CallerRef(), opts_.caller.get());
  for (const auto& o : opts_.observers)
    if (o->needsClient()) needsClient_ = true;
}

void Server::log(Level level, std::string message, std::vector<LogAttr> attrs) const {
  log(LogRecord{level, std::move(message), std::move(attrs)});
}

void Server::log(LogRecord record) const {
  // The logger is asked about the level first, so a record it has switched off never reaches
  // handle().
  if (!opts_.logger || !opts_.logger->enabled(record.level)) return;
  opts_.logger->handle(record);
}

// Checks a tool and stores it under its name. A bad name is logged but the tool is still added,
// while a missing or non-object input schema is refused and leaves the table as it was.
base::Expected<void> Server::add(model::ToolEntry e) {
  const Tool& tool = e.Tool;
  if (std::string problem = toolNameProblem(tool.name); !problem.empty())
    log(Level::Error, cat("AddTool: invalid tool name ", base::quote(tool.name), ": ", problem));
  if (tool.inputSchema.empty())
    return unexpected(Error(cat("AddTool ", base::quote(tool.name), ": missing input schema")));
  if (!isObjectSchema(tool.inputSchema))
    return unexpected(
        Error(cat("AddTool ", base::quote(tool.name), ": input schema must have type \"object\"")));
  // An output schema is optional, but one that is given must pass the same test as the input
  // schema.
  if (!tool.outputSchema.empty() && !isObjectSchema(tool.outputSchema))
    return unexpected(
        Error(cat("AddTool ", base::quote(tool.name), ": output schema must have type \"object\"")));
  // An async handler overrides the kind the caller gave, because the kind later decides whether
  // the call is started or run to its end.
  if (e.AsyncHandler) e.Kind = HandlerKind::Async;
  std::string key = tool.name;
  tools_[key] = std::move(e);
  return {};
}

base::Expected<void> Server::add(model::ResourceEntry e) {
  // Parsing only tests the URI. The table is keyed by the text as registered, so a read finds the
  // entry directly only if it sends the same bytes.
  if (auto u = base::parseUrl(e.Resource.uri); !u) return unexpected(u.error());
  if (e.AsyncHandler) e.Kind = HandlerKind::Async;
  std::string key = e.Resource.uri;
  resources_[key] = std::move(e);
  return {};
}

base::Expected<void> Server::add(model::ResourceTemplateEntry e) {
  // The key is matched against request URIs later, so a malformed template is refused here, with
  // the parser's reason wrapped in the message.
  if (auto ok = validateUriTemplate(e.Template.uriTemplate); !ok)
    return unexpected(
        Error::wrap(cat("URI template ", base::quote(e.Template.uriTemplate), " is invalid"), ok.error()));
  if (e.AsyncHandler) e.Kind = HandlerKind::Async;
  std::string key = e.Template.uriTemplate;
  templates_[key] = std::move(e);
  return {};
}

// Stops at the first entry refused and returns its error; entries added before it stay in the
// tables.
base::Expected<void> Server::addProvider(const model::Provider& provider) {
  for (auto& e : provider.Tools())
    if (auto r = add(std::move(e)); !r) return r;
  for (auto& e : provider.Resources())
    if (auto r = add(std::move(e)); !r) return r;
  for (auto& e : provider.ResourceTemplates())
    if (auto r = add(std::move(e)); !r) return r;
  return {};
}

base::Expected<void> Server::addTool(Tool tool, ToolHandler handler, HandlerKind kind) {
  return add(model::ToolEntry{std::move(tool), std::move(handler), kind});
}

base::Expected<void> Server::addTool(Tool tool, AsyncToolHandler handler) {
  return add(model::asyncEntry(std::move(tool), std::move(handler)));
}

base::Expected<void> Server::addResource(Resource resource, ResourceHandler handler, HandlerKind kind) {
  return add(model::ResourceEntry{std::move(resource), std::move(handler), kind});
}

base::Expected<void> Server::addResource(Resource resource, AsyncResourceHandler handler) {
  return add(model::asyncEntry(std::move(resource), std::move(handler)));
}

base::Expected<void> Server::addResourceTemplate(ResourceTemplate tmpl, ResourceHandler handler,
                                                 HandlerKind kind) {
  return add(model::ResourceTemplateEntry{std::move(tmpl), std::move(handler), kind});
}

base::Expected<void> Server::addResourceTemplate(ResourceTemplate tmpl, AsyncResourceHandler handler) {
  return add(model::asyncEntry(std::move(tmpl), std::move(handler)));
}

std::string Server::initializeResult(std::string_view requestedVersion) const {
  std::string out;
  json::Writer w(out);
  w.key("capabilities").beginObject();
  w.key("logging").beginObject().endObject();
  // Templates alone are enough to announce resources, since both are read through the same
  // request. An empty table announces nothing, so this result depends on registration being
  // finished.
  if (!resources_.empty() || !templates_.empty())
    w.key("resources").beginObject().key("listChanged").boolean(true).endObject();
  if (!tools_.empty()) w.key("tools").beginObject().key("listChanged").boolean(true).endObject();
  w.endObject();
  if (!opts_.instructions.empty()) w.key("instructions").string(opts_.instructions);
  // A supported version is echoed and any other gets the fallback: "2024-11-05" returns itself, an
  // unknown one "2025-06-18". ServerSession::initialize makes the same choice for the version it
  // keeps, and the two must agree.
  w.key("protocolVersion").string(isSupportedVersion(requestedVersion) ? requestedVersion : fallbackVersion);
  w.key("serverInfo")
      .beginObject()
      .key("name")
      .string(impl_.name)
      .key("version")
      .string(impl_.version)
      .endObject();
  return out;
}

// Capabilities name no list changes and no subscriptions: the lists never
// change while the process runs.
std::string Server::discoverResult() const {
  std::string out;
  json::Writer w(out);
  w.key("supportedVersions").beginArray();
  for (auto v : statelessVersions) w.string(v);
  for (auto v : supportedVersions) w.string(v);
  w.endArray().key("capabilities").beginObject();
  if (!resources_.empty() || !templates_.empty()) w.key("resources").beginObject().endObject();
  if (!tools_.empty()) w.key("tools").beginObject().endObject();
  w.endObject();
  if (!opts_.instructions.empty()) w.key("instructions").string(opts_.instructions);
  return out;
}

base::Expected<std::string, RpcError> Server::listTools(const json::Value& params) const {
  return page(tools_, params, opts_.pageSize, "tools", [](json::Writer& w, const model::ToolEntry& e) {
    w.beginObject().key("name").string(e.Tool.name);
    optionalString(w, "title", e.Tool.title);
    optionalString(w, "description", e.Tool.description);
    // The schema goes in unescaped, just as registered. That works because add() has already
    // parsed it as a JSON object; the same holds for the output schema.
    w.key("inputSchema").raw(e.Tool.inputSchema);
    if (!e.Tool.outputSchema.empty()) w.key("outputSchema").raw(e.Tool.outputSchema);
    if (const auto& a = e.Tool.annotations) {
      w.key("annotations").beginObject();
      // Each hint has three states: an unset one is left out, so that the client can tell it from
      // an explicit false.
      for (auto [key, hint] : {std::pair{"readOnlyHint", a->readOnlyHint},
                               {"destructiveHint", a->destructiveHint},
                               {"idempotentHint", a->idempotentHint},
                               {"openWorldHint", a->openWorldHint}})
        if (hint) w.key(key).boolean(*hint);
      w.endObject();
    }
    w.endObject();
  });
}

base::Expected<std::string, RpcError> Server::listResources(const json::Value& params) const {
  return page(resources_, params, opts_.pageSize, "resources",
              [](json::Writer& w, const model::ResourceEntry& e) {
                w.beginObject().key("uri").string(e.Resource.uri).key("name").string(e.Resource.name);
                optionalString(w, "title", e.Resource.title);
                optionalString(w, "description", e.Resource.description);
                optionalString(w, "mimeType", e.Resource.mimeType);
                w.endObject();
              });
}

base::Expected<std::string, RpcError> Server::listResourceTemplates(const json::Value& params) const {
  // The cursor here carries the template text, as that is this table's key.
  return page(
      templates_, params, opts_.pageSize, "resourceTemplates",
      [](json::Writer& w, const model::ResourceTemplateEntry& e) {
        w.beginObject().key("uriTemplate").string(e.Template.uriTemplate).key("name").string(e.Template.name);
        optionalString(w, "title", e.Template.title);
        optionalString(w, "description", e.Template.description);
        optionalString(w, "mimeType", e.Template.mimeType);
        w.endObject();
      });
}

// Resolves a tools/call without running anything. A failure is returned as the target's refusal,
// so the caller must check that before it calls the tool. The target views both the message and
// the table, and must not outlive either.
Server::Target Server::findTool(const Message& m) const {
  Target t;
  // Set before the first check, so that a refused call also says who asked.
  t.caller = m.caller ? m.caller : callerView_;
  auto p = paramsObject(m);
  if (!p) {
    t.refusal = std::move(p.error());
    return t;
  }
  const json::Value* name = (*p)->find("name");
  if (!name || !name->isString()) {
    t.refusal = invalidParams("invalid params: missing tool name");
    return t;
  }
  // Filled in before the lookup, so the target of an unknown tool still carries the name the
  // client sent.
  t.name = name->text;
  if (const json::Value* args = (*p)->find("arguments")) t.arguments = m.raw(*args);
  auto it = tools_.find(name->text);
  if (it == tools_.end()) {
    t.refusal = invalidParams(cat("unknown tool ", base::quote(name->text)));
    return t;
  }
  t.kind = it->second.Kind;
  // This views the table's own key, not the request's text; map nodes stay in place, so it holds
  // while the entry does.
  t.registered = it->first;
  t.tool = &it->second;
  return t;
}

Server::Target Server::findResource(const Message& m) const {
  Target t;
  t.caller = m.caller ? m.caller : callerView_;
  auto p = paramsObject(m);
  if (!p) {
    t.refusal = std::move(p.error());
    return t;
  }
  const json::Value* uri = (*p)->find("uri");
  if (!uri || !uri->isString()) {
    t.refusal = invalidParams("invalid params: missing uri");
    return t;
  }
  t.name = uri->text;
  if (!findResourceHandler(uri->text, t)) t.refusal = resourceNotFound(uri->text);
  return t;
}

// An exact URI wins over templates. Those are tried one by one in byte order of their text, and
// the first match is taken: if "x:{a}" and "x:{b}" both match, "x:{a}" gets the read.
bool Server::findResourceHandler(std::string_view uri, Target& t) const {
  auto point = [&t](const auto& entry, const std::optional<CacheHint>& cache) {
    t.kind = entry.Kind;
    t.cache = cache;
    // Only the pointer that fits the kind is set, so the kind must be checked before choosing
    // between readResource and startRead.
    if (entry.Kind == HandlerKind::Async)
      t.asyncResource = &entry.AsyncHandler;
    else
      t.resource = &entry.Handler;
    return true;
  };
  if (auto it = resources_.find(std::string(uri)); it != resources_.end()) {
    t.registered = it->first;
    return point(it->second, it->second.Resource.cache);
  }
  for (const auto& [key, entry] : templates_)
    if (matchUriTemplate(key, uri)) {
      t.registered = key;
      return point(entry, entry.Template.cache);
    }
  return false;
}

// Needs a target whose tool was found, as the pointer is not checked. The views are copied into
// strings, so the request owns its text. Nothing is caught here: an exception from the handler
// reaches the caller.
model::ToolOutcome Server::callTool(std::stop_token stop, const std::string& sessionId,
                                    const Target& t) const {
  return t.tool->Handler(std::move(stop), CallToolRequest{sessionId, std::string(t.name),
                                                          std::string(t.arguments), t.channel, t.caller});
}

model::ResourceOutcome Server::readResource(std::stop_token stop, const std::string& sessionId,
                                            const Target& t) const {
  // `t.resource` is null for an Async entry, which has to go through startRead instead.
  return (*t.resource)(std::move(stop),
                       ReadResourceRequest{sessionId, std::string(t.name), t.channel, t.caller});
}

void Server::startTool(std::stop_token stop, const std::string& sessionId, const Target& t,
                       model::ToolReply reply) const {
  // The handler may return before it replies, so the request it receives holds copies of the name
  // and arguments rather than views into the message.
  t.tool->AsyncHandler(
      std::move(stop),
      CallToolRequest{sessionId, std::string(t.name), std::string(t.arguments), t.channel, t.caller},
      std::move(reply));
}

void Server::startRead(std::stop_token stop, const std::string& sessionId, const Target& t,
                       model::ResourceReply reply) const {
  (*t.asyncResource)(std::move(stop),
                     ReadResourceRequest{sessionId, std::string(t.name), t.channel, t.caller},
                     std::move(reply));
}

RpcError Server::internalError(std::string_view sessionId, std::string_view method, std::string_view target,
                               std::string_view what) const {
  // The method and target appear only in the log line; the client is sent `what` alone. Without a
  // target the method stands by itself.
  std::string where = target.empty() ? std::string(method) : cat(method, " ", base::quote(target));
  log(Level::Error, cat("internal error in ", where, ": ", what), {{"session_id", std::string(sessionId)}});
  return RpcError{codes::internalError, cat("internal error: ", what), {}};
}

}  // namespace kestrova::mcp
