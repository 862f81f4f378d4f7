#include "mcp/jsonrpc.hpp"

#include <algorithm>
#include <initializer_list>
#include <unordered_set>
#include <vector>

#include "base/large_string.hpp"
#include "base/strings.hpp"
#include "json/scanner.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "mcp/methods.hpp"
#include "mcp/stateless.hpp"

namespace kestrova::mcp {
namespace {

using base::Error;
using base::unexpected;

std::string_view span(std::string_view src, const json::Value& v) {
  return src.substr(v.begin, v.end - v.begin);
}

// A frame is checked whole but built only as far as the framework reads
// it: of a message, of its params, of their _meta and of a response's error
// just the members listed here, each with its own containers folded
// (json::parse). A params, result or batch of many megabytes thus costs its
// bytes and no tree, and a tool's arguments, whatever they hold, stay the
// bytes the peer wrote (raw). A member read anywhere under src/mcp must be
// listed, or it reads as absent. A frame small enough that its whole tree
// costs less than walking it in pieces is built whole and then cut to the
// same shape.
constexpr size_t builtWhole = 64 * 1024;
constexpr std::string_view messageRead[] = {"jsonrpc", "id", "method", "params", "result", "error"};
constexpr std::string_view paramsRead[] = {"name",  "arguments",       "uri",        "cursor", "requestId",
                                           "level", "protocolVersion", "clientInfo", "_meta"};
constexpr std::string_view metaRead[] = {"progressToken", meta::protocolVersion, meta::clientCapabilities,
                                         meta::logLevel,  meta::clientInfo,      meta::traceParent};
constexpr std::string_view errorRead[] = {"code", "message", "data"};

template <size_t N>
bool listed(const std::string_view (&keys)[N], std::string_view key) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// Leaves a built container as a fold would have: kind and span alone.
void fold(json::Value& v) {
  if (!v.isArray() && !v.isObject()) return;
  std::vector<json::Value>().swap(v.items);
  std::vector<json::Member>().swap(v.members);
  v.folded = true;
}

// Gives the object `v` the listed members alone, their containers folded
// except those named in `spared` (the caller shapes those next): built from
// the bytes when `v` is folded, cut from the tree when it was built whole.
template <size_t N>
void shapeListed(std::string_view src, json::Value& v, const std::string_view (&keys)[N],
                 std::initializer_list<std::string_view> spared = {}) {
  if (!v.isObject()) return;
  if (v.folded) {
    json::unfoldMembers(src, v, [&](std::string_view key) { return listed(keys, key); });
    return;
  }
  std::erase_if(v.members, [&](const json::Member& mem) { return !listed(keys, mem.key); });
  for (auto& mem : v.members)
    if (std::find(spared.begin(), spared.end(), mem.key) == spared.end()) fold(mem.value);
}

// As Value::find (the last of duplicates), but mutable.
json::Value* findMember(json::Value& v, std::string_view key) {
  for (auto it = v.members.rbegin(); it != v.members.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

// Decodes `v` into `m`, a fresh message already in its place in the frame.
// Takes what it needs out of `v`: the params subtree moves into the message.
// `shaped` says that the message and its params already hold their listed
// members alone, each container folded (as scanMessage leaves them); _meta
// and error are shaped here either way.
base::Expected<void> decodeMessage(std::string_view src, json::Value& v, Message& m, bool shaped = false) {
  if (!v.isObject())
    return unexpected(Error(base::cat("invalid message: expected an object, got ", json::kindName(v.kind))));
  if (!shaped) shapeListed(src, v, messageRead, {"params", "error"});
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
      if (!shaped) shapeListed(src, *p, paramsRead, {"_meta"});
      if (json::Value* meta = findMember(*p, "_meta")) shapeListed(src, *meta, metaRead);
      m.paramsValue = std::move(*p);
    }
    checkMessage(m);
    return {};
  }
  if (m.id.empty()) return unexpected(Error("invalid message: neither method nor id"));
  m.type = Message::Type::Response;
  if (const json::Value* r = v.find("result")) m.result.assign(span(src, *r));
  if (json::Value* e = findMember(v, "error"); e && !e->isNull()) {
    shapeListed(src, *e, errorRead);
    RpcError err;
    if (const json::Value* c = e->find("code"); c && c->kind == json::Kind::Number)
      err.code = std::atoll(c->text.c_str());
    if (const json::Value* msg = e->find("message"); msg && msg->isString()) err.message = msg->text;
    if (const json::Value* d = e->find("data")) err.data.assign(span(src, *d));
    m.error = std::move(err);
  }
  return {};
}

// Reads a frame holding one message whose params, if any, is an object in
// a single pass, building as it goes what decodeMessage would build of it:
// the listed members of the message and of its params, each container
// inside them folded, everything else checked and skipped. A message thus
// costs a walk over its bytes and no tree, whatever its size. Leaves `top`
// shaped as decodeMessage would shape a full parse (the same members in the
// same order, the same folds; _meta and error are shaped there). False for
// any other frame, and for bad JSON: the general path reads those, with
// its own error texts.
bool scanMessage(std::string_view text, json::Value& top) {
  json::Scanner sc(text);
  if (sc.peek() != '{') return false;
  top.kind = json::Kind::Object;
  top.begin = sc.pos();
  if (!sc.enter()) return false;
  std::string scratch;
  std::string_view key;
  top.members.reserve(std::size(messageRead));
  do {
    if (!sc.readKey(key, scratch)) return false;
    if (!listed(messageRead, key)) {
      if (!sc.skipValue(1)) return false;
      continue;
    }
    json::Member& mem = top.members.emplace_back();
    mem.key.assign(key);
    if (key != "params") {
      if (!json::readFolded(sc, mem.value, 1)) return false;
      continue;
    }
    json::Value& p = mem.value;
    if (sc.peek() != '{') return false;
    p.kind = json::Kind::Object;
    p.begin = sc.pos();
    p.members.reserve(2);  // a tool's name and arguments, or a URI
    if (sc.enter()) {
      json::Scanner::Step step;
      do {
        if (!sc.readKey(key, scratch)) return false;
        if (!listed(paramsRead, key)) {
          if (!sc.skipValue(2)) return false;
        } else {
          json::Member& pm = p.members.emplace_back();
          pm.key.assign(key);
          if (!json::readFolded(sc, pm.value, 2)) return false;
        }
        step = sc.afterElement('}');
        if (step == json::Scanner::Step::Error) return false;
      } while (step == json::Scanner::Step::Next);
    }
    p.end = sc.pos();
  } while (sc.afterElement('}') == json::Scanner::Step::Next);
  if (sc.failed()) return false;
  top.end = sc.pos();
  return sc.atEnd();
}

}  // namespace

std::optional<base::Expected<Frame>> decodeSingle(std::string_view text) {
  json::Value top;
  if (!scanMessage(text, top)) return std::nullopt;
  Frame f;
  if (auto ok = decodeMessage(text, top, f.messages.emplace_back(), true); !ok)
    return base::Expected<Frame>(unexpected(ok.error()));
  return base::Expected<Frame>(std::move(f));
}

base::Expected<Frame> decodeFrame(std::string_view text) {
  if (auto single = decodeSingle(text)) return std::move(*single);
  Frame f;
  // Checks the whole text; builds the top value alone unless it is small.
  const bool whole = text.size() <= builtWhole;
  auto v = json::parse(text, whole ? json::unfolded : 0);
  if (!v) return unexpected(v.error());
  if (!v->isArray()) {
    if (auto ok = decodeMessage(text, *v, f.messages.emplace_back()); !ok) return unexpected(ok.error());
    return f;
  }
  f.batch = true;
  std::unordered_set<std::string> ids;
  base::Expected<void> refused;
  // Decodes one item into the frame; false stops the batch at the first refusal.
  auto add = [&](json::Value& item) {
    Message& m = f.messages.emplace_back();
    if (refused = decodeMessage(text, item, m); !refused) return false;
    if (m.type == Message::Type::Request && !ids.insert(m.id).second) {
      // The id as the peer wrote it, unquoted for strings.
      std::string shown = item.find("id")->kind == json::Kind::String ? item.find("id")->text : m.id;
      refused = unexpected(Error(base::cat("duplicate message ID ", base::quote(shown))));
      return false;
    }
    return true;
  };
  if (whole) {
    f.messages.reserve(v->items.size());
    for (auto& item : v->items)
      if (!add(item)) break;
  } else {
    json::forEachItem(text, *v, add);
  }
  if (!refused) return unexpected(refused.error());
  if (f.messages.empty()) return unexpected(Error("empty batch"));
  return f;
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
