/*
 * Keeps the registered tools, resources and URI templates in ordered maps and answers from them:
 * the initialize and discover results, the paged lists, and the calls. A call takes two steps.
 * findTool or findResource first turns the params into a Target, which holds either a refusal or a
 * pointer to a handler; then callTool or readResource runs that handler in place, or startTool or
 * startRead starts one that replies later through `done`. Targets point into the maps, so an entry
 * must not be replaced while a target for it is in use.
 */
#include "mcp/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

#include "base/strings.hpp"
#include "base/url.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/revision.hpp"
#include "mcp/uri_template.hpp"

namespace kestrova::mcp {
namespace {

using base::cat;
using base::Error;
using base::unexpected;

RpcError invalidParams(std::string msg) { return RpcError{codes::invalidParams, std::move(msg), {}}; }

// Tool names: 1 to 128 characters from letters, digits, '_', '-' and '.'.
std::string toolNameProblem(std::string_view name) {
  // The text returned completes the log line of putTool; an empty one means the name is fine.
  if (name.empty()) return "empty";
  if (name.size() > 128) return "longer than 128 characters";
  // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
      return cat("contains invalid character ", base::quote(std::string_view(&c, 1)));
  return {};
}

// The top-level "type" of a schema document must be exactly "object".
bool isObjectSchema(std::string_view schema) {
  // Text that does not parse counts as no object schema, so putTool refuses it with the same
  // error.
  auto v = json::parse(schema);
  if (!v || !v->isObject()) return false;
  // A list of types fails too: "type":["object"] is not a string.
  const json::Value* t = v->find("type");
  return t && t->isString() && t->text == "object";
}

// Cursors are opaque to clients: the key of the last item served, hex-encoded.
std::string encodeCursor(std::string_view key) {
  std::string out;
  out.reserve(key.size() * 2);
  // Going through unsigned char keeps bytes above 127 positive. The key "a.b" becomes "612e62".
  for (unsigned char c : key) base::appendHexByte(out, c);
  return out;
}

// Only the lower-case digits encodeCursor writes are taken back.
bool decodeCursor(std::string_view cur, std::string& key) {
  // Two digits make one byte, so an odd length cannot come from encodeCursor.
  if (cur.size() % 2) return false;
  key.clear();
  auto digit = [](char c) {
    int v = base::hexValue(c);
    // 'A' has the value 10, but the digit written for 10 is 'a', so it is refused. Each key thus
    // has exactly one cursor.
    return v >= 0 && base::hexLower[v] == c ? v : -1;
  };
  for (size_t i = 0; i < cur.size(); i += 2) {
    int hi = digit(cur[i]), lo = digit(cur[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "61" gives 6 * 16 + 1 = 97, the letter 'a'.
    key += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// Decodes optional params of a list request into the cursor's key.
base::Expected<std::string, RpcError> listCursor(const json::Value& params) {
  // An empty key stands for the start of the list; page never searches for it.
  if (params.isNull()) return std::string();
  if (!params.isObject()) return unexpected(invalidParams("invalid params: expected an object"));
  const json::Value* c = params.find("cursor");
  if (!c || c->isNull()) return std::string();
  std::string key;
  // The type is tested first, so only a string is ever decoded. Whatever is wrong with the cursor,
  // the client gets the same error.
  if (!c->isString() || !decodeCursor(c->text, key)) return unexpected(invalidParams("invalid cursor"));
  return key;
}

// Writes one page of a map as an object with the array `member` and, if more follows,
// "nextCursor". The map must be ordered by key, since a cursor is a position in that order. With
// the keys a, b, c and a page size of 2, the first page holds a and b and the cursor "62" (the
// letter b); the second holds c and no cursor.
template <class Map, class WriteItem>
base::Expected<std::string, RpcError> page(const Map& items, const json::Value& params, size_t pageSize,
                                           std::string_view member, WriteItem writeItem) {
  auto cursor = listCursor(params);
  if (!cursor) return unexpected(cursor.error());
  // upper_bound finds the first key after the cursor's, so the last item served is not repeated,
  // and a cursor whose key is not in the map still finds its place.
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
  // Written only when items remain, so a last page that is exactly full does not send the client
  // after an empty one.
  if (it != items.end()) w.key("nextCursor").string(encodeCursor(last));
  w.endObject();
  return out;
}

// An empty value counts as unset: the member is left out, not written as "".
void optionalString(json::Writer& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.key(key).string(value);
}

// The params object of a call, or why there is none.
base::Expected<const json::Value*, RpcError> paramsObject(const Message& m) {
  // Unlike in listCursor, missing params are an error here: a call has to say what it is for.
  if (m.paramsValue.isNull()) return unexpected(invalidParams("invalid params: missing params"));
  if (!m.paramsValue.isObject()) return unexpected(invalidParams("invalid params: expected an object"));
  // Points into the message, so it is good only as long as the message is.
  return &m.paramsValue;
}

// A handler's outcome, encoded once.
template <class Result, class Encode>
void encodeOutcome(Server::Handled& h, base::Expected<Result, RpcError> r, Encode encode,
                   std::string_view id) {
  if (!r) {
    h.result = unexpected(std::move(r.error()));
    return;
  }
  // Lets one template serve results with and without an isError member; for those without, the
  // line is not compiled.
  if constexpr (requires { r->isError; }) h.isError = r->isError;
  // From here on the handler's result is no longer needed: the sizes and the text in `h` all come
  // from this one encoding.
  EncodedResult e = encode(*r, id);
  h.contentSize = e.listSize;
  h.resultSize = e.resultSize;
  h.answered = true;
  h.result = std::move(e.json);
}

// Runs a handler with the clock on it alone and encodes its result once.
template <class Handler, class Request, class Encode>
Server::Handled runHandler(const Handler& handler, std::stop_token stop, const Request& req, Encode encode,
                           std::string_view id) {
  Server::Handled h;
  auto start = std::chrono::steady_clock::now();
  // An exception is not caught here; it leaves through callTool or readResource, and dispatch
  // answers it with an internal error.
  auto r = handler(std::move(stop), req);
  h.duration = std::chrono::steady_clock::now() - start;
  encodeOutcome(h, std::move(r), encode, id);
  return h;
}

// Rethrowing is how the type behind an exception_ptr is reached. Anything not derived from
// std::exception gives the fixed text.
std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown exception";
}

// Starts an Async handler. Whatever the handler does, `done` runs exactly
// once: with its reply, or with an internal error when it throws before it
// replied or while its result is encoded.
template <class Result, class Handler, class Request, class Encode>
void startHandler(const Server& server, std::string_view method, const Handler& handler, std::stop_token stop,
                  const Request& req, std::string_view target, Encode encode, std::string id,
                  Server::Done done) {
  // What a reply needs after startHandler has returned. It is shared between this call and each
  // copy of `reply`, and holds its own strings, because the request may be gone by the time the
  // handler replies.
  struct State {
    // Whoever turns this to true first, a reply or the catch around the handler, owns the one call
    // of `done`.
    std::atomic<bool> replied{false};
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::string id;
    std::string_view method;  // a literal
    std::string target;
    std::string sessionId;
    Server::Done done;
  };
  auto st = std::make_shared<State>();
  st->id = std::move(id);
  st->method = method;
  st->target = target;
  st->sessionId = req.sessionId;
  st->done = std::move(done);
  // Does not look at `replied`: the caller must have claimed it before. The server is held by
  // reference, so it must outlive every handler that has yet to reply.
  auto fail = [&server](State& st, std::exception_ptr e) {
    Server::Handled h = server.internalError(st.sessionId, st.method, st.target, exceptionText(std::move(e)));
    h.duration = std::chrono::steady_clock::now() - st.start;
    st.done(std::move(h));
  };
  auto reply = [st, encode, fail](base::Expected<Result, RpcError> r) {
    // exchange returns the old value, so of two replies racing on different threads just one sees
    // false and goes on; the other is dropped.
    if (st->replied.exchange(true)) return;
    Server::Handled h;
    // Read before encoding, as in runHandler. Here it covers all the time up to the reply, waiting
    // included.
    h.duration = std::chrono::steady_clock::now() - st->start;
    try {
      encodeOutcome(h, std::move(r), encode, st->id);
    } catch (...) {
      return fail(*st, std::current_exception());
    }
    // Outside the try on purpose: if `done` itself threw inside it, the catch would call `done` a
    // second time.
    st->done(std::move(h));
  };
  try {
    // `req` belongs to startTool or startRead and ends with that call; nothing in State refers to
    // it. A handler that returns without throwing must call `reply` sooner or later, since nothing
    // else here answers for it.
    handler(std::move(stop), req, std::move(reply));
  } catch (...) {
    // A throw after the reply is dropped, because the request already has its answer.
    if (st->replied.exchange(true)) return;
    fail(*st, std::current_exception());
  }
}

}  // namespace

bool isSupportedVersion(std::string_view v) {
  return std::find(std::begin(supportedVersions), std::end(supportedVersions), v) !=
         std::end(supportedVersions);
}

Server::Server(Implementation impl, ServerOptions opts) : impl_(std::move(impl)), opts_(std::move(opts)) {
  // With a size of 0, page would serve nothing and still hand out a cursor, an empty one that
  // leads back to the start, and a client following it would never finish.
  if (opts_.pageSize == 0) opts_.pageSize = 1000;
}

void Server::log(Level level, std::string message, std::vector<LogAttr> attrs) const {
  log(LogRecord{level, std::move(message), std::move(attrs)});
}

void Server::log(LogRecord record) const {
  // Asks the logger first, so a disabled level never reaches handle. A server without a logger
  // drops all records.
  if (!opts_.logger || !opts_.logger->enabled(record.level)) return;
  opts_.logger->handle(record);
}

// The empty first member of the slot is the tool itself, which putTool moves in once its checks
// have passed. `kind` must not be Async here: findTool would then point at the slot's async
// handler, which this overload leaves empty.
base::Expected<void> Server::addTool(Tool tool, ToolHandler handler, HandlerKind kind) {
  return putTool(std::move(tool), ToolSlot{{}, std::move(handler), kind});
}

// The plain handler stays null; the kind Async makes findTool take the other one.
base::Expected<void> Server::addTool(Tool tool, AsyncToolHandler handler) {
  return putTool(std::move(tool), ToolSlot{{}, nullptr, HandlerKind::Async, std::move(handler)});
}

base::Expected<void> Server::addResource(Resource resource, ResourceHandler handler, HandlerKind kind) {
  return putResource(std::move(resource), ResourceSlot{{}, std::move(handler), kind});
}

base::Expected<void> Server::addResource(Resource resource, AsyncResourceHandler handler) {
  return putResource(std::move(resource), ResourceSlot{{}, nullptr, HandlerKind::Async, std::move(handler)});
}

base::Expected<void> Server::addResourceTemplate(ResourceTemplate tmpl, ResourceHandler handler,
                                                 HandlerKind kind) {
  return putTemplate(std::move(tmpl), TemplateSlot{{}, std::move(handler), kind});
}

base::Expected<void> Server::addResourceTemplate(ResourceTemplate tmpl, AsyncResourceHandler handler) {
  return putTemplate(std::move(tmpl), TemplateSlot{{}, nullptr, HandlerKind::Async, std::move(handler)});
}

base::Expected<void> Server::putTool(Tool tool, ToolSlot slot) {
  // A bad name is only logged and the tool is still added; a bad schema refuses it.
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
  // Copied before the move below, which leaves tool.name unspecified. A tool added under a name
  // already taken replaces the earlier one.
  std::string key = tool.name;
  slot.tool = std::move(tool);
  tools_[key] = std::move(slot);
  return {};
}

base::Expected<void> Server::putResource(Resource resource, ResourceSlot slot) {
  // The parsed URL is only a check and is not kept. The key is the URI as written, so the lookup
  // in findResourceHandler compares exact text.
  if (auto u = base::parseUrl(resource.uri); !u) return unexpected(u.error());
  std::string key = resource.uri;
  slot.resource = std::move(resource);
  resources_[key] = std::move(slot);
  return {};
}

base::Expected<void> Server::putTemplate(ResourceTemplate tmpl, TemplateSlot slot) {
  // Checked at registration, so that matchUriTemplate later meets only templates that passed.
  if (auto ok = validateUriTemplate(tmpl.uriTemplate); !ok)
    return unexpected(
        Error::wrap(cat("URI template ", base::quote(tmpl.uriTemplate), " is invalid"), ok.error()));
  std::string key = tmpl.uriTemplate;
  slot.tmpl = std::move(tmpl);
  templates_[key] = std::move(slot);
  return {};
}

// Announces only what is registered at the time of the call, so tools and resources have to be
// added before clients connect.
std::string Server::initializeResult(std::string_view requestedVersion) const {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("capabilities").beginObject();
  w.key("logging").beginObject().endObject();
  // Templates have no capability of their own: a server with templates alone announces
  // "resources".
  if (!resources_.empty() || !templates_.empty())
    w.key("resources").beginObject().key("listChanged").boolean(true).endObject();
  if (!tools_.empty()) w.key("tools").beginObject().key("listChanged").boolean(true).endObject();
  w.endObject();
  if (!opts_.instructions.empty()) w.key("instructions").string(opts_.instructions);
  // A supported version is echoed back, any other is answered with the fallback. Only
  // supportedVersions counts, not modernVersions.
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

// Capabilities name no list changes and no subscriptions: the lists never
// change while the process runs.
std::string Server::discoverResult() const {
  // Unlike initializeResult, this names neither logging nor the server's identity, which
  // modernResultTail adds in "_meta".
  std::string out;
  json::Writer w(out);
  w.beginObject().key("supportedVersions").beginArray();
  for (auto v : modernVersions) w.string(v);
  for (auto v : supportedVersions) w.string(v);
  w.endArray().key("capabilities").beginObject();
  if (!resources_.empty() || !templates_.empty()) w.key("resources").beginObject().endObject();
  if (!tools_.empty()) w.key("tools").beginObject().endObject();
  w.endObject();
  if (!opts_.instructions.empty()) w.key("instructions").string(opts_.instructions);
  w.endObject();
  return out;
}

base::Expected<std::string, RpcError> Server::listTools(const json::Value& params) const {
  return page(tools_, params, opts_.pageSize, "tools", [](json::Writer& w, const ToolSlot& s) {
    w.beginObject().key("name").string(s.tool.name);
    optionalString(w, "title", s.tool.title);
    optionalString(w, "description", s.tool.description);
    // Already JSON text, so it goes in raw; as a string it would be quoted. putTool has parsed it,
    // so it cannot break the list.
    w.key("inputSchema").raw(s.tool.inputSchema);
    if (!s.tool.outputSchema.empty()) w.key("outputSchema").raw(s.tool.outputSchema);
    if (const auto& a = s.tool.annotations) {
      w.key("annotations").beginObject();
      // Each hint is itself optional: an unset one is left out, while a false one is written as
      // false.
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
  return page(resources_, params, opts_.pageSize, "resources", [](json::Writer& w, const ResourceSlot& s) {
    w.beginObject().key("uri").string(s.resource.uri).key("name").string(s.resource.name);
    optionalString(w, "title", s.resource.title);
    optionalString(w, "description", s.resource.description);
    optionalString(w, "mimeType", s.resource.mimeType);
    w.endObject();
  });
}

base::Expected<std::string, RpcError> Server::listResourceTemplates(const json::Value& params) const {
  return page(templates_, params, opts_.pageSize, "resourceTemplates",
              [](json::Writer& w, const TemplateSlot& s) {
                w.beginObject().key("uriTemplate").string(s.tmpl.uriTemplate).key("name").string(s.tmpl.name);
                optionalString(w, "title", s.tmpl.title);
                optionalString(w, "description", s.tmpl.description);
                optionalString(w, "mimeType", s.tmpl.mimeType);
                w.endObject();
              });
}

// Does not fail by itself: what is wrong with the params goes into the target's refusal, and the
// handler pointers are then not set here.
Server::Target Server::findTool(const Message& m) const {
  Target t;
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
  // Set before the lookup, so the target of an unknown tool still carries the name the client
  // asked for.
  t.name = name->text;
  // The arguments stay the JSON text of the message; it is up to the handler to read them.
  if (const json::Value* args = (*p)->find("arguments")) t.arguments = m.raw(*args);
  auto it = tools_.find(name->text);
  if (it == tools_.end()) {
    t.refusal = invalidParams(cat("unknown tool ", base::quote(name->text)));
    return t;
  }
  t.kind = it->second.kind;
  t.registered = it->first;
  // Just one of the two pointers is set, as `kind` says. callTool follows the first kind of
  // pointer and startTool the async one without a check, so the caller has to choose by isAsync.
  if (t.kind == HandlerKind::Async)
    t.asyncTool = &it->second.async;
  else
    t.tool = &it->second.handler;
  return t;
}

Server::Target Server::findResource(const Message& m) const {
  Target t;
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
  // On success findResourceHandler has filled the target, and the refusal stays empty.
  if (!findResourceHandler(uri->text, t)) t.refusal = resourceNotFound(uri->text);
  return t;
}

Server::Handled Server::callTool(std::stop_token stop, const std::string& sessionId, const Target& t,
                                 std::string_view id) const {
  // Needs a target without a refusal whose kind is not Async. Name and arguments are copied, so
  // the handler gets strings of its own.
  CallToolRequest req{sessionId, std::string(t.name), std::string(t.arguments), t.channel};
  return runHandler(*t.tool, std::move(stop), req, &encodeCallToolResult, id);
}

Server::Handled Server::readResource(std::stop_token stop, const std::string& sessionId, const Target& t,
                                     std::string_view id) const {
  ReadResourceRequest req{sessionId, std::string(t.name), t.channel};
  return runHandler(*t.resource, std::move(stop), req, &encodeReadResourceResult, id);
}

// Fills the target with the handler for `uri`, or returns false and leaves it as it was. A
// resource registered under exactly this URI wins over every template.
bool Server::findResourceHandler(std::string_view uri, Target& t) const {
  // Generic because resource and template slots are different types that share these members.
  auto point = [&t](const auto& slot, const std::optional<CacheHint>& cache) {
    t.kind = slot.kind;
    t.cache = cache;
    if (slot.kind == HandlerKind::Async)
      t.asyncResource = &slot.async;
    else
      t.resource = &slot.handler;
    return true;
  };
  if (auto it = resources_.find(std::string(uri)); it != resources_.end()) {
    t.registered = it->first;
    return point(it->second, it->second.resource.cache);
  }
  for (const auto& [key, slot] : templates_)
    if (matchUriTemplate(key, uri)) {
      // The template, while the target's name remains the URI that was asked for.
      t.registered = key;
      return point(slot, slot.tmpl.cache);
    }
  return false;
}

// The counterpart of callTool for Async targets. The id is taken by value because the answer may
// be encoded long after this returns.
void Server::startTool(std::stop_token stop, const std::string& sessionId, const Target& t, std::string id,
                       Done done) const {
  CallToolRequest req{sessionId, std::string(t.name), std::string(t.arguments), t.channel};
  // The result type has to be spelled out, since it appears in no parameter of startHandler. The
  // method must be a literal: State keeps only a view of it.
  startHandler<CallToolResult>(*this, "tools/call", *t.asyncTool, std::move(stop), req, t.name,
                               &encodeCallToolResult, std::move(id), std::move(done));
}

void Server::startRead(std::stop_token stop, const std::string& sessionId, const Target& t, std::string id,
                       Done done) const {
  ReadResourceRequest req{sessionId, std::string(t.name), t.channel};
  startHandler<ReadResourceResult>(*this, "resources/read", *t.asyncResource, std::move(stop), req, t.name,
                                   &encodeReadResourceResult, std::move(id), std::move(done));
}

// Logs the failure and builds the answer for it. `what` goes to the client as well as to the log,
// so the text of a handler's exception is part of the answer. The duration is left to the caller,
// as in startHandler.
Server::Handled Server::internalError(std::string_view sessionId, std::string_view method,
                                      std::string_view target, std::string_view what) const {
  // With the target "sum" the log says tools/call "sum"; without a target it has the method alone.
  std::string where = target.empty() ? std::string(method) : cat(method, " ", base::quote(target));
  log(Level::Error, cat("internal error in ", where, ": ", what), {{"session_id", std::string(sessionId)}});
  Handled h;
  h.result = unexpected(RpcError{codes::internalError, cat("internal error: ", what), {}});
  return h;
}

}  // namespace kestrova::mcp
