#include "mcp/methods.hpp"

#include <algorithm>
#include <chrono>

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
    // name, notification, needsParams, beforeInit, resolve, handle, notify
    {"initialize", false, true, true, nullptr, initialize, nullptr},
    {"ping", false, false, true, nullptr, ping, nullptr},
    {"logging/setLevel", false, true, false, nullptr, setLevel, nullptr},
    {"tools/list", false, false, false, nullptr, listTools, nullptr},
    {"tools/call", false, true, false, &Server::findTool, callTool, nullptr},
    {"resources/list", false, false, false, nullptr, listResources, nullptr},
    {"resources/read", false, true, false, &Server::findResource, readResource, nullptr},
    {"resources/templates/list", false, false, false, nullptr, listTemplates, nullptr},
    {"notifications/initialized", true, false, false, nullptr, nullptr, initialized},
    {"notifications/cancelled", true, true, false, nullptr, nullptr, cancelled},
    {"notifications/progress", true, true, false, nullptr, nullptr, ignored},
    {"notifications/roots/list_changed", true, false, false, nullptr, nullptr, ignored},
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

Server::Handled dispatch(const Method& row, Call& call) {
  const auto& observers = call.server.options().observers;
  auto wants = [&](const std::shared_ptr<CallObserver>& o) { return o->observes(row.name); };
  if (std::none_of(observers.begin(), observers.end(), wants)) return row.handle(call);
  CallInfo info{row.name, call.session.id(), call.target.name, call.target.arguments,
                call.target.tool || call.target.resource};
  for (const auto& o : observers)
    if (wants(o)) o->begin(info);
  auto start = std::chrono::steady_clock::now();
  Server::Handled h = row.handle(call);
  CallOutcome out;
  out.duration = h.duration.value_or(std::chrono::steady_clock::now() - start);
  if (h.result) {
    out.isError = h.isError;
    out.resultSize = h.answered ? h.resultSize : h.result->size();
    out.contentSize = h.contentSize;
  } else {
    out.error = &h.result.error();
  }
  for (const auto& o : observers)
    if (wants(o)) o->end(info, out);
  return h;
}

}  // namespace kestrova::mcp
