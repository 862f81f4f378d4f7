#include "mcp/methods.hpp"

#include <algorithm>
#include <chrono>

#include "base/once.hpp"
#include "base/strings.hpp"
#include "json/writer.hpp"
#include "mcp/stateless.hpp"

namespace kestrova::mcp {
namespace {

using base::cat;

Outcome members(std::string m) { return Result{std::move(m), std::nullopt}; }

Outcome members(base::Expected<std::string, RpcError> m) {
  if (!m) return base::unexpected(std::move(m.error()));
  return members(std::move(*m));
}

template <class R>
Outcome fromHandler(base::Expected<R, RpcError> r) {
  if (!r) return base::unexpected(std::move(r.error()));
  return Result{std::move(*r), std::nullopt};
}

// A client's name and version as its clientInfo object gives them (the
// framework keeps the object folded, as bytes); null when it is not an
// object with a string name. The version may be missing.
std::shared_ptr<const Implementation> clientNamed(std::string_view info) {
  auto v = json::parse(info);
  if (!v || !v->isObject()) return nullptr;
  const json::Value* name = v->find("name");
  if (!name || !name->isString()) return nullptr;
  const json::Value* version = v->find("version");
  return std::make_shared<const Implementation>(
      Implementation{name->text, version && version->isString() ? version->text : std::string()});
}

Outcome initialize(Call& c) {
  const json::Value& p = c.message.paramsValue;
  if (!p.isObject())
    return base::unexpected(RpcError{codes::invalidParams, "invalid params: expected an object", {}});
  std::string_view requested;
  if (const json::Value* v = p.find("protocolVersion"); v && v->isString()) requested = v->text;
  std::string result = c.server.initializeResult(requested);
  c.session.initialize(requested);
  if (const json::Value* info = p.find("clientInfo"); info && c.server.needsClient())
    c.session.setClient(clientNamed(c.message.raw(*info)));
  return members(std::move(result));
}

Outcome ping(Call&) { return members(std::string()); }

Outcome setLevel(Call& c) {
  c.server.log(Level::Info, "client log level set");
  return members(std::string());
}

Outcome discover(Call& c) { return members(c.server.discoverResult()); }
Outcome listTools(Call& c) { return members(c.server.listTools(c.message.paramsValue)); }
Outcome listResources(Call& c) { return members(c.server.listResources(c.message.paramsValue)); }
Outcome listTemplates(Call& c) { return members(c.server.listResourceTemplates(c.message.paramsValue)); }

Outcome callTool(Call& c) {
  if (c.target.refusal) return base::unexpected(*c.target.refusal);
  return fromHandler(c.server.callTool(c.stop, c.session.id(), c.target));
}

Outcome readResource(Call& c) {
  if (c.target.refusal) return base::unexpected(*c.target.refusal);
  return fromHandler(c.server.readResource(c.stop, c.session.id(), c.target));
}

void startTool(Call& c, std::function<void(Outcome)> done) {
  c.server.startTool(c.stop, c.session.id(), c.target,
                     [done = std::move(done)](model::ToolOutcome r) { done(fromHandler(std::move(r))); });
}

void startRead(Call& c, std::function<void(Outcome)> done) {
  c.server.startRead(c.stop, c.session.id(), c.target,
                     [done = std::move(done)](model::ResourceOutcome r) { done(fromHandler(std::move(r))); });
}

void initialized(SessionState& s, const Message&) { s.markInitialized(); }

// A cancellation names the request by its id, which must match the id's
// canonical text as the request carried it.
void cancelled(SessionState& s, const Message& m) {
  const json::Value& p = m.paramsValue;
  if (!p.isObject()) return;
  const json::Value* rid = p.find("requestId");
  if (!rid) return;
  std::string key;
  if (rid->kind == json::Kind::String)
    json::appendString(key, rid->text);
  else if (rid->kind == json::Kind::Number)
    key = rid->text;
  s.cancel(key);
}

// Progress and roots notifications need nothing from this server.
void ignored(SessionState&, const Message&) {}

constexpr Method methods[] = {
    {.name = "initialize",
     .needsParams = true,
     .beforeInit = true,
     .opensSession = true,
     .handle = initialize},
    {.name = "ping", .beforeInit = true, .handle = ping},
    {.name = "logging/setLevel", .needsParams = true, .handle = setLevel},
    {.name = "tools/list", .stateless = true, .handle = listTools},
    {.name = "tools/call",
     .needsParams = true,
     .stateless = true,
     .feature = Feature::Tool,
     .handle = callTool,
     .start = startTool},
    {.name = "resources/list", .stateless = true, .handle = listResources},
    {.name = "resources/read",
     .needsParams = true,
     .stateless = true,
     .feature = Feature::Resource,
     .handle = readResource,
     .start = startRead},
    {.name = "resources/templates/list", .stateless = true, .handle = listTemplates},
    {.name = "server/discover",
     .beforeInit = true,
     .stateless = true,
     .statelessOnly = true,
     .handle = discover},
    {.name = "notifications/initialized", .notification = true, .notify = initialized},
    {.name = "notifications/cancelled", .notification = true, .needsParams = true, .notify = cancelled},
    {.name = "notifications/progress", .notification = true, .needsParams = true, .notify = ignored},
    {.name = "notifications/roots/list_changed", .notification = true, .notify = ignored},
};

// Methods this server does not serve whose requests still name something
// in their params, which "Mcp-Name" must match.
constexpr std::pair<std::string_view, std::string_view> namedUnserved[] = {{"prompts/get", "name"}};

constexpr std::string_view notificationPrefix = "notifications/";

}  // namespace

const Method* findMethod(std::string_view name) {
  for (const auto& m : methods)
    if (m.name == name) return &m;
  return nullptr;
}

std::string_view nameMember(std::string_view method) {
  if (const Method* row = findMethod(method)) {
    switch (row->feature) {
      case Feature::Tool: return "name";
      case Feature::Resource: return "uri";
      case Feature::None: return {};
    }
  }
  for (auto [name, member] : namedUnserved)
    if (name == method) return member;
  return {};
}

RpcError methodNotFound(std::string_view method) {
  return RpcError{codes::methodNotFound, cat("method not found: ", base::quote(method)), {}};
}

std::optional<RpcError> methodRefusal(const Message& m, const Method* row) {
  bool isNotification = m.type == Message::Type::Notification;
  if (!row) {
    if (isNotification && m.method.starts_with(notificationPrefix)) return std::nullopt;
    return methodNotFound(m.method);
  }
  if (row->notification && !isNotification)
    return RpcError{codes::invalidRequest,
                    cat("invalid request: notification ", base::quote(m.method), " has an ID"),
                    {}};
  if (!row->notification && isNotification)
    return RpcError{codes::invalidRequest,
                    cat("invalid request: method ", base::quote(m.method), " is missing an ID"),
                    {}};
  if (row->needsParams && m.paramsValue.isNull())
    return RpcError{
        codes::invalidParams, cat("invalid params: method ", base::quote(m.method), " requires params"), {}};
  return std::nullopt;
}

void checkMessage(Message& m) {
  if (claimsStateless(m)) return checkStateless(m);
  m.row = nullptr;
  m.rejection.reset();
  if (m.type == Message::Type::Response) return;
  const Method* row = findMethod(m.method);
  m.rejection = methodRefusal(m, row);
  if (!m.rejection) m.row = row;
}

Server::Target findTarget(const Method& row, const Server& server, const Message& m) {
  switch (row.feature) {
    case Feature::Tool: return server.findTool(m);
    case Feature::Resource: return server.findResource(m);
    case Feature::None: break;
  }
  return {};
}

namespace {

bool observed(const Method& row, const Server& server) {
  const auto& observers = server.options().observers;
  return std::any_of(observers.begin(), observers.end(),
                     [&](const std::shared_ptr<CallObserver>& o) { return o->observes(row); });
}

// Who the client is, for a call that names a tool or resource: a request
// of the stateless revision says it in its own "_meta", a session's
// requests had it said once, in initialize.
std::shared_ptr<const Implementation> clientOf(const Method& row, const Call& call) {
  if (row.feature == Feature::None || !call.server.needsClient()) return nullptr;
  if (!call.message.stateless) return call.session.client();
  const json::Value* meta = requestMeta(call.message);
  const json::Value* info = meta ? meta->find(meta::clientInfo) : nullptr;
  return info ? clientNamed(call.message.raw(*info)) : nullptr;
}

std::string_view traceParentOf(const Message& m) {
  const json::Value* meta = requestMeta(m);
  const json::Value* v = meta ? meta->find(meta::traceParent) : nullptr;
  return v && v->isString() ? std::string_view(v->text) : std::string_view();
}

CallInfo callInfo(const Method& row, const Call& call, const Implementation* client) {
  const Server::Target& t = call.target;
  const model::Caller* caller = t.caller              ? t.caller.get()
                                : call.message.caller ? call.message.caller.get()
                                                      : call.server.options().caller.get();
  CallInfo info{&row,         call.session.id(),      t.name,       t.arguments,
                t.resolved(), call.message.stateless, t.registered, t.kind,
                caller};
  info.id = call.message.id;
  info.client = client;
  info.traceParent = traceParentOf(call.message);
  return info;
}

// The stateless revision's cache hint for an answer of this row: a read
// takes its resource's own, else the lasting one; a tool call has none.
std::optional<CacheHint> statelessCache(const Method& row, const Server& server, const Server::Target& t) {
  switch (row.feature) {
    case Feature::Tool: return std::nullopt;
    case Feature::Resource: return t.cache.value_or(server.options().lastingCache);
    case Feature::None: break;
  }
  return server.options().lastingCache;
}

// What dispatch needs of a request once its handler ran, which for an Async
// one may be on another thread: the message and target it views live until
// the answer is handed on.
struct Finish {
  const Method& row;
  const Server& server;
  const Message& message;
  const Server::Target& target;
  std::string_view sessionId;
  std::optional<CallInfo> info;                  // when observed
  std::shared_ptr<const Implementation> client;  // what info.client points to

  RpcError internalError(std::string_view what) const {
    return server.internalError(sessionId, row.name, target.name, what);
  }

  // The outcome as its revision has it, encoded once, shown to the
  // observers; an encoding that fails (no memory for a huge result) is
  // answered with an internal error instead.
  EncodedAnswer operator()(Outcome outcome, std::chrono::nanoseconds duration) const {
    if (message.stateless)
      completeStateless(outcome, server.implementation(), statelessCache(row, server, target));
    // The observers look at the outcome's kind, never at its texts, which
    // the encoder may give up.
    EncodedAnswer answer = base::guarded([&] { return encodeAnswerGivingUp(message.id, outcome); },
                                         [&](std::string what) {
                                           outcome = base::unexpected(internalError(what));
                                           return encodeAnswer(message.id, outcome);
                                         });
    if (info) {
      CallOutcome out{duration, &outcome, &answer};
      if (target.channel) out.backendStatus = target.channel->backendStatus();
      for (const auto& o : server.options().observers)
        if (o->observes(row)) o->end(*info, out);
    }
    return answer;
  }
};

Finish finisher(const Method& row, Call& call) {
  Finish f{row, call.server, call.message, call.target, call.session.id(), std::nullopt, nullptr};
  if (observed(row, call.server)) {
    f.client = clientOf(row, call);
    f.info = callInfo(row, call, f.client.get());
    for (const auto& o : call.server.options().observers)
      if (o->observes(row)) o->begin(*f.info);
  }
  return f;
}

}  // namespace

EncodedAnswer dispatch(const Method& row, Call& call) {
  const Finish finish = finisher(row, call);
  // Only an observed request is timed.
  const auto start = finish.info ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  Outcome outcome = base::guarded(
      [&] { return row.handle(call); },
      [&](std::string what) -> Outcome { return base::unexpected(finish.internalError(what)); });
  const auto duration = finish.info ? std::chrono::steady_clock::now() - start : std::chrono::nanoseconds();
  return finish(std::move(outcome), duration);
}

void dispatchAsync(const Method& row, Call& call, std::function<void(EncodedAnswer)> done) {
  const auto start = std::chrono::steady_clock::now();
  base::Once<Outcome> reply([finish = finisher(row, call), start, done = std::move(done)](Outcome o) {
    done(finish(std::move(o), std::chrono::steady_clock::now() - start));
  });
  base::atEdge(
      reply, [&] { row.start(call, reply); },
      [&](std::string what) -> Outcome {
        return base::unexpected(
            call.server.internalError(call.session.id(), row.name, call.target.name, what));
      });
}

}  // namespace kestrova::mcp
