/*
 * Maps MCP method names to handlers, decides while a frame is decoded whether each message may
 * run, and runs the requests that may. judge leaves in the message a rejection, a table row or
 * neither, and such a row is what dispatch and dispatchAsync work from. Handlers read the parsed
 * params and the resolved target from the Call, mostly ask the Server for the outcome and, for the
 * stateless revision, pass it through Modernize. When an observer watches the method, both
 * dispatch paths report the call's begin and its end, with duration and sizes.
 */
#include "mcp/methods.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/strings.hpp"
#include "json/writer.hpp"
#include "mcp/revision.hpp"
#include "mcp/session.hpp"

namespace kestrova::mcp {
namespace {

using base::cat;

Server::Handled answer(base::Expected<std::string, RpcError> r) {
  Server::Handled h;
  h.result = std::move(r);
  return h;
}

Server::Handled initialize(Call& c) {
  const json::Value& p = c.message.paramsValue;
  if (!p.isObject())
    return answer(base::unexpected(RpcError{codes::invalidParams, "invalid params: expected an object", {}}));
  // Stays empty when the member is absent or not a string; the server's reply and the session are
  // given the same value.
  std::string_view requested;
  if (const json::Value* v = p.find("protocolVersion"); v && v->isString()) requested = v->text;
  std::string result = c.server.initializeResult(requested);
  c.session.initialize(requested);
  return answer(std::move(result));
}

Server::Handled ping(Call&) { return answer(std::string("{}")); }

Server::Handled setLevel(Call& c) {
  c.server.log(Level::Info, "client log level set");
  return answer(std::string("{}"));
}

// What the stateless revision makes of an outcome: a result gains its
// tail (revision.hpp), and "resource not found" is reported as invalid
// params, with the same text and data.
struct Modernize {
  const Server* server;
  std::optional<CacheHint> cache;
  bool modern;

  // Works on the finished outcome, so one handler serves both revisions. An error has no result
  // text to extend; only its code may change.
  Server::Handled operator()(Server::Handled h) const {
    if (!modern) return h;
    if (!h.result) {
      if (h.result.error().code == codes::resourceNotFound) h.result.error().code = codes::invalidParams;
      return h;
    }
    const size_t before = h.result->size();
    if (h.answered) {
      modernizeAnswer(*h.result, *server, cache);
      // Here the text is the whole answer while resultSize counts just the result inside it, so
      // only the growth is added: a 140-byte answer with a 100-byte result that gains 20 bytes
      // ends as 160 and 120.
      h.resultSize += h.result->size() - before;
    } else {
      modernizeResult(*h.result, *server, cache);
    }
    return h;
  }
};

Modernize listed(const Call& c) {
  return Modernize{&c.server, c.server.options().lastingCache, c.message.modern};
}

// A read's hint is its resource's own, else the lasting one; a call has none.
Modernize called(const Call& c, bool read) {
  std::optional<CacheHint> cache;
  if (read) cache = c.target.cache.value_or(c.server.options().lastingCache);
  return Modernize{&c.server, cache, c.message.modern};
}

Server::Handled discover(Call& c) { return listed(c)(answer(c.server.discoverResult())); }

Server::Handled listTools(Call& c) { return listed(c)(answer(c.server.listTools(c.message.paramsValue))); }
Server::Handled listResources(Call& c) {
  return listed(c)(answer(c.server.listResources(c.message.paramsValue)));
}
Server::Handled listTemplates(Call& c) {
  return listed(c)(answer(c.server.listResourceTemplates(c.message.paramsValue)));
}

Server::Handled callTool(Call& c) {
  if (c.target.refusal) return called(c, false)(answer(base::unexpected(*c.target.refusal)));
  return called(c, false)(c.server.callTool(c.stop, c.session.id(), c.target, c.message.id));
}

Server::Handled readResource(Call& c) {
  // The refusal takes the same path as an outcome, so a resource that was not found still gets the
  // error code of the request's revision.
  if (c.target.refusal) return called(c, true)(answer(base::unexpected(*c.target.refusal)));
  return called(c, true)(c.server.readResource(c.stop, c.session.id(), c.target, c.message.id));
}

Server::Done modernized(Modernize m, Server::Done done) {
  if (!m.modern) return done;
  // The step is captured by value, cache hint included, but it points to the server, which must
  // outlive the callback.
  return [m, done = std::move(done)](Server::Handled h) { done(m(std::move(h))); };
}

void startTool(Call& c, Server::Done done) {
  c.server.startTool(c.stop, c.session.id(), c.target, c.message.id,
                     modernized(called(c, false), std::move(done)));
}

void startRead(Call& c, Server::Done done) {
  c.server.startRead(c.stop, c.session.id(), c.target, c.message.id,
                     modernized(called(c, true), std::move(done)));
}

void initialized(ServerSession& s, const Message&) { s.markInitialized(); }

// A cancellation names the request by its id, which must match the id's
// canonical text as the request carried it.
void cancelled(ServerSession& s, const Message& m) {
  const json::Value& p = m.paramsValue;
  if (!p.isObject()) return;
  const json::Value* rid = p.find("requestId");
  if (!rid) return;
  // Built the way decodeFrame builds an id: the number 7 gives 7, while the string "7" keeps its
  // quotes, so neither can cancel the other.
  std::string key;
  if (rid->kind == json::Kind::String)
    json::appendString(key, rid->text);
  else if (rid->kind == json::Kind::Number)
    key = rid->text;
  s.cancel(key);
}

// Progress and roots notifications need nothing from this server.
void ignored(ServerSession&, const Message&) {}

// Request rows fill handle and notification rows fill notify; start is set only for tools/call and
// resources/read, the two that also resolve a target first. Messages keep pointers to these rows,
// which static storage keeps valid for the whole run.
constexpr Method methods[] = {
    // name, notification, needsParams, beforeInit, resolve, handle, start, notify, modern
    {"initialize", false, true, true, nullptr, initialize, nullptr, nullptr},
    {"ping", false, false, true, nullptr, ping, nullptr, nullptr},
    {"logging/setLevel", false, true, false, nullptr, setLevel, nullptr, nullptr},
    {"tools/list", false, false, false, nullptr, listTools, nullptr, nullptr, true},
    {"tools/call", false, true, false, &Server::findTool, callTool, startTool, nullptr, true},
    {"resources/list", false, false, false, nullptr, listResources, nullptr, nullptr, true},
    {"resources/read", false, true, false, &Server::findResource, readResource, startRead, nullptr, true},
    {"resources/templates/list", false, false, false, nullptr, listTemplates, nullptr, nullptr, true},
    // Only ever reached as a request of the stateless revision.
    {"server/discover", false, false, true, nullptr, discover, nullptr, nullptr, true},
    {"notifications/initialized", true, false, false, nullptr, nullptr, nullptr, initialized},
    {"notifications/cancelled", true, true, false, nullptr, nullptr, nullptr, cancelled},
    {"notifications/progress", true, true, false, nullptr, nullptr, nullptr, ignored},
    {"notifications/roots/list_changed", true, false, false, nullptr, nullptr, nullptr, ignored},
};

// The checks go from the method's name to its kind to its params, so the error names the first
// thing wrong. Nullopt means no objection, which does not imply that there is a row.
std::optional<RpcError> refusal(const Message& m, const Method* row) {
  bool isNotification = m.type == Message::Type::Notification;
  if (!row) {
    // An unknown notification such as "notifications/foo" is let through without a row and so
    // ignored; the same name sent with an id is a method not found.
    if (isNotification && m.method.starts_with("notifications/")) return std::nullopt;
    return RpcError{codes::methodNotFound, cat("method not found: ", base::quote(m.method)), {}};
  }
  if (row->notification && !isNotification)
    return RpcError{codes::invalidRequest,
                    cat("invalid request: notification ", base::quote(m.method), " has an ID"),
                    {}};
  if (!row->notification && isNotification)
    return RpcError{codes::invalidRequest,
                    cat("invalid request: method ", base::quote(m.method), " is missing an ID"),
                    {}};
  // An explicit "params": null counts as missing, since it parses to the same null value as an
  // absent member.
  if (row->needsParams && m.paramsValue.isNull())
    return RpcError{
        codes::invalidParams, cat("invalid params: method ", base::quote(m.method), " requires params"), {}};
  return std::nullopt;
}

}  // namespace

const Method* findMethod(std::string_view name) {
  for (const auto& m : methods)
    if (m.name == name) return &m;
  return nullptr;
}

// Both verdict fields are reset before anything is decided, so judging a message again leaves
// nothing of the earlier verdict. A response ends with neither set.
void judge(Message& m) {
  if (claimsModern(m)) return judgeModern(m);
  m.row = nullptr;
  m.rejection.reset();
  if (m.type == Message::Type::Response) return;
  const Method* row = findMethod(m.method);
  m.rejection = refusal(m, row);
  // The row is set only without a rejection, so a message that has a row may be handled without
  // looking at the rejection first.
  if (!m.rejection) m.row = row;
}

// Checks version, method, client capabilities and log level in that order, stopping at the first
// failure. The message is marked modern before any check, so even a rejected one is known to
// belong to the stateless revision.
void judgeModern(Message& m) {
  m.modern = true;
  m.row = nullptr;
  m.rejection.reset();
  m.logLevel = -1;
  auto missing = [](std::string_view key) {
    return RpcError{codes::invalidParams, cat("invalid params: missing _meta ", base::quote(key)), {}};
  };
  auto version = metaVersion(m);
  if (!version) {
    m.rejection = missing(meta::protocolVersion);
    return;
  }
  if (!isModernVersion(*version)) {
    m.rejection = unsupportedVersion(*version);
    return;
  }
  const Method* row = findMethod(m.method);
  // Methods that exist only for the other revision, such as ping, and all notification rows are
  // reported exactly like unknown names.
  if (!row || !row->modern || row->notification) {
    m.rejection = RpcError{codes::methodNotFound, cat("method not found: ", base::quote(m.method)), {}};
    return;
  }
  const json::Value* meta = requestMeta(m);
  const json::Value* caps = meta->find(meta::clientCapabilities);
  if (!caps || !caps->isObject()) {
    m.rejection = missing(meta::clientCapabilities);
    return;
  }
  if (const json::Value* level = meta->find(meta::logLevel)) {
    // A level that is not a string is treated like an unknown name: both give -1 and are rejected.
    // An absent level keeps the -1 set above and is accepted.
    m.logLevel = level->isString() ? logLevelRank(level->text) : -1;
    if (m.logLevel < 0) {
      m.rejection = RpcError{
          codes::invalidParams, cat("invalid params: unknown _meta ", base::quote(meta::logLevel)), {}};
      return;
    }
  }
  // The row is known and is no notification here, so what this can still catch is a missing id or
  // missing params.
  m.rejection = refusal(m, row);
  if (!m.rejection) m.row = row;
}

namespace {

// The row's handler, with nothing it throws getting past it.
Server::Handled guarded(const Method& row, Call& call) {
  try {
    return row.handle(call);
  } catch (const std::exception& e) {
    return call.server.internalError(call.session.id(), row.name, call.target.name, e.what());
  } catch (...) {
    return call.server.internalError(call.session.id(), row.name, call.target.name, "unknown exception");
  }
}

bool observed(const Method& row, const Call& call) {
  const auto& observers = call.server.options().observers;
  return std::any_of(observers.begin(), observers.end(),
                     [&](const std::shared_ptr<CallObserver>& o) { return o->observes(row.name); });
}

CallInfo callInfo(const Method& row, const Call& call) {
  const Server::Target& t = call.target;
  return CallInfo{row.name,
                  call.session.id(),
                  t.name,
                  t.arguments,
                  t.tool || t.resource || t.asyncTool || t.asyncResource,
                  call.message.modern,
                  t.registered,
                  t.kind == HandlerKind::NeverBlocks && !isAsync(row, t)};
}

void begin(const Server& server, const Method& row, const CallInfo& info) {
  // Asked again for each observer, because observed() only tells that at least one of them wants
  // this method.
  for (const auto& o : server.options().observers)
    if (o->observes(row.name)) o->begin(info);
}

void end(const Server& server, const Method& row, const CallInfo& info, const Server::Handled& h,
         std::chrono::nanoseconds whole) {
  CallOutcome out;
  // A duration measured by the handler itself wins over the time taken around the whole call.
  out.duration = h.duration.value_or(whole);
  if (h.result) {
    out.isError = h.isError;
    // An answered result includes the JSON-RPC envelope, so its length would overstate the result;
    // the size carried beside it is used instead.
    out.resultSize = h.answered ? h.resultSize : h.result->size();
    out.contentSize = h.contentSize;
  } else {
    // Points into h, so it is valid only while h lives and stays unmoved.
    out.error = &h.result.error();
  }
  for (const auto& o : server.options().observers)
    if (o->observes(row.name)) o->end(info, out);
}

}  // namespace

Server::Handled dispatch(const Method& row, Call& call) {
  // With nobody watching, the call skips the clock and the building of the call's description.
  if (!observed(row, call)) return guarded(row, call);
  CallInfo info = callInfo(row, call);
  begin(call.server, row, info);
  auto start = std::chrono::steady_clock::now();
  // An exception comes back as an ordinary outcome, so end() still runs and each begin gets its
  // end.
  Server::Handled h = guarded(row, call);
  end(call.server, row, info, h, std::chrono::steady_clock::now() - start);
  return h;
}

// Needs a row whose start is set. The end is reported from the completion callback, so the
// measured time runs until the outcome arrives, not until start returns.
void dispatchAsync(const Method& row, Call& call, Server::Done done) {
  if (!observed(row, call)) return row.start(call, std::move(done));
  CallInfo info = callInfo(row, call);
  begin(call.server, row, info);
  auto start = std::chrono::steady_clock::now();
  // The Call itself is not captured, only what end() needs. The server is held by reference and
  // must still exist when the callback runs; the row is in the static table.
  row.start(call, [&server = call.server, &row, info, start, done = std::move(done)](Server::Handled h) {
    // Runs before done, which takes h away by move while the observers still need its sizes and
    // error.
    end(server, row, info, h, std::chrono::steady_clock::now() - start);
    done(std::move(h));
  });
}

}  // namespace kestrova::mcp
