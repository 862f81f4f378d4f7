#include "mcp/jsonrpc.hpp"

#include <unordered_set>

#include "base/large_string.hpp"
#include "base/strings.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "mcp/methods.hpp"

namespace kestrova::mcp {
namespace {

using base::Error;
using base::unexpected;

std::string_view span(std::string_view src, const json::Value& v) {
  return src.substr(v.begin, v.end - v.begin);
}

// As Value::find (the last of duplicates), but mutable.
json::Value* findMember(json::Value& v, std::string_view key) {
  for (auto it = v.members.rbegin(); it != v.members.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

// Decodes `v` into `m`, a fresh message already in its place in the frame.
// Takes what it needs out of `v`: the params subtree moves into the message.
base::Expected<void> decodeMessage(std::string_view src, json::Value& v, Message& m) {
  if (!v.isObject())
    return unexpected(Error(base::cat("invalid message: expected an object, got ", json::kindName(v.kind))));
  const json::Value* version = v.find("jsonrpc");
  if (!version || !version->isString() || version->text != "2.0")
    return unexpected(Error(base::cat("invalid message version tag ",
                                      version ? std::string(span(src, *version)) : std::string("(missing)"),
                                      "; expected \"2.0\"")));
  const json::Value* id = v.find("id");
  if (id && !id->isNull()) {
    if (id->kind == json::Kind::String) {
      json::appendString(m.id, id->text);
    } else if (id->kind == json::Kind::Number && id->text.find_first_of(".eE") == std::string::npos) {
      m.id = id->text;
    } else {
      return unexpected(Error(base::cat("invalid message: invalid ID type ", json::kindName(id->kind))));
    }
  }
  const json::Value* method = v.find("method");
  if (method) {
    if (!method->isString()) return unexpected(Error("invalid message: method must be a string"));
    m.method = method->text;
    m.type = m.id.empty() ? Message::Type::Notification : Message::Type::Request;
    if (json::Value* p = findMember(v, "params")) {
      base::reserveLarge(m.params, p->end - p->begin);
      m.params.assign(span(src, *p));
      m.paramsBase = p->begin;
      m.paramsValue = std::move(*p);
    }
    judge(m);
    return {};
  }
  if (m.id.empty()) return unexpected(Error("invalid message: neither method nor id"));
  m.type = Message::Type::Response;
  if (const json::Value* r = v.find("result")) m.result.assign(span(src, *r));
  if (const json::Value* e = v.find("error"); e && !e->isNull()) {
    RpcError err;
    if (const json::Value* c = e->find("code"); c && c->kind == json::Kind::Number)
      err.code = std::atoll(c->text.c_str());
    if (const json::Value* msg = e->find("message"); msg && msg->isString()) err.message = msg->text;
    if (const json::Value* d = e->find("data")) err.data.assign(span(src, *d));
    m.error = std::move(err);
  }
  return {};
}

}  // namespace

base::Expected<Frame> decodeFrame(std::string_view text) {
  Frame f;
  auto v = json::parse(text);
  if (!v) return unexpected(v.error());
  f.messages.reserve(v->isArray() ? v->items.size() : 1);
  if (v->isArray()) {
    f.batch = true;
    if (v->items.empty()) return unexpected(Error("empty batch"));
    std::unordered_set<std::string> ids;
    for (auto& item : v->items) {
      Message& m = f.messages.emplace_back();
      if (auto ok = decodeMessage(text, item, m); !ok) return unexpected(ok.error());
      if (m.type == Message::Type::Request && !ids.insert(m.id).second) {
        // The id as the peer wrote it, unquoted for strings.
        std::string shown = item.find("id")->kind == json::Kind::String ? item.find("id")->text : m.id;
        return unexpected(Error(base::cat("duplicate message ID ", base::quote(shown))));
      }
    }
    return f;
  }
  if (auto ok = decodeMessage(text, *v, f.messages.emplace_back()); !ok) return unexpected(ok.error());
  return f;
}

std::string resultHead(std::string_view id) {
  std::string out;
  out.reserve(id.size() + 32);
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id;
  out += ",\"result\":";
  return out;
}

std::string encodeResult(std::string_view id, std::string_view result) {
  std::string out;
  out.reserve(result.size() + id.size() + 32);
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id;
  out += ",\"result\":";
  out += result;
  out += '}';
  return out;
}

std::string encodeError(std::string_view id, const RpcError& err) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id.empty() ? std::string_view("null") : id;
  out += ",\"error\":{\"code\":";
  json::appendInt(out, err.code);
  out += ",\"message\":";
  json::appendString(out, err.message);
  if (!err.data.empty()) {
    out += ",\"data\":";
    out += err.data;
  }
  out += "}}";
  return out;
}

std::string encodeNotification(std::string_view method, std::string_view params) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"method\":";
  json::appendString(out, method);
  if (!params.empty()) {
    out += ",\"params\":";
    out += params;
  }
  out += '}';
  return out;
}

}  // namespace kestrova::mcp
