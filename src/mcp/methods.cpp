#include "mcp/methods.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/strings.hpp"
#include "json/writer.hpp"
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

Server::Handled listTools(Call& c) { return answer(c.server.listTools(c.message.paramsValue)); }
Server::Handled listResources(Call& c) { return answer(c.server.listResources(c.message.paramsValue)); }
Server::Handled listTemplates(Call& c) {
  return answer(c.server.listResourceTemplates(c.message.paramsValue));
}

Server::Handled callTool(Call& c) {
  if (c.target.refusal) return answer(base::unexpected(*c.target.refusal));
  return c.server.callTool(c.stop, c.session.id(), c.target, c.message.id);
}

Server::Handled readResource(Call& c) {
  if (c.target.refusal) return answer(base::unexpected(*c.target.refusal));
  return c.server.readResource(c.stop, c.session.id(), c.target, c.message.id);
}

void startTool(Call& c, Server::Done done) {
  c.server.startTool(c.stop, c.session.id(), c.target, c.message.id, std::move(done));
}

void startRead(Call& c, Server::Done done) {
  c.server.startRead(c.stop, c.session.id(), c.target, c.message.id, std::move(done));
}

void initialized(ServerSession& s, const Message&) { s.markInitialized(); }

// A cancellation names the request by its id, which must match the id's
// canonical text as the request carried it.
void cancelled(ServerSession& s, const Message& m) {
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
void ignored(ServerSession&, const Message&) {}

constexpr Method methods[] = {
    // name, notification, needsParams, beforeInit, resolve, handle, start, notify
    {"initialize", false, true, true, nullptr, initialize, nullptr, nullptr},
    {"ping", false, false, true, nullptr, ping, nullptr, nullptr},
    {"logging/setLevel", false, true, false, nullptr, setLevel, nullptr, nullptr},
    {"tools/list", false, false, false, nullptr, listTools, nullptr, nullptr},
    {"tools/call", false, true, false, &Server::findTool, callTool, startTool, nullptr},
    {"resources/list", false, false, false, nullptr, listResources, nullptr, nullptr},
    {"resources/read", false, true, false, &Server::findResource, readResource, startRead, nullptr},
    {"resources/templates/list", false, false, false, nullptr, listTemplates, nullptr, nullptr},
    {"notifications/initialized", true, false, false, nullptr, nullptr, nullptr, initialized},
    {"notifications/cancelled", true, true, false, nullptr, nullptr, nullptr, cancelled},
    {"notifications/progress", true, true, false, nullptr, nullptr, nullptr, ignored},
    {"notifications/roots/list_changed", true, false, false, nullptr, nullptr, nullptr, ignored},
};

std::optional<RpcError> refusal(const Message& m, const Method* row) {
  bool isNotification = m.type == Message::Type::Notification;
  if (!row) {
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

void judge(Message& m) {
  m.row = nullptr;
  m.rejection.reset();
  if (m.type == Message::Type::Response) return;
  const Method* row = findMethod(m.method);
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
                  t.registered};
}

void begin(const Server& server, const Method& row, const CallInfo& info) {
  for (const auto& o : server.options().observers)
    if (o->observes(row.name)) o->begin(info);
}

void end(const Server& server, const Method& row, const CallInfo& info, const Server::Handled& h,
         std::chrono::nanoseconds whole) {
  CallOutcome out;
  out.duration = h.duration.value_or(whole);
  if (h.result) {
    out.isError = h.isError;
    out.resultSize = h.answered ? h.resultSize : h.result->size();
    out.contentSize = h.contentSize;
  } else {
    out.error = &h.result.error();
  }
  for (const auto& o : server.options().observers)
    if (o->observes(row.name)) o->end(info, out);
}

}  // namespace

Server::Handled dispatch(const Method& row, Call& call) {
  if (!observed(row, call)) return guarded(row, call);
  CallInfo info = callInfo(row, call);
  begin(call.server, row, info);
  auto start = std::chrono::steady_clock::now();
  Server::Handled h = guarded(row, call);
  end(call.server, row, info, h, std::chrono::steady_clock::now() - start);
  return h;
}

void dispatchAsync(const Method& row, Call& call, Server::Done done) {
  if (!observed(row, call)) return row.start(call, std::move(done));
  CallInfo info = callInfo(row, call);
  begin(call.server, row, info);
  auto start = std::chrono::steady_clock::now();
  row.start(call, [&server = call.server, &row, info, start, done = std::move(done)](Server::Handled h) {
    end(server, row, info, h, std::chrono::steady_clock::now() - start);
    done(std::move(h));
  });
}

}  // namespace kestrova::mcp
