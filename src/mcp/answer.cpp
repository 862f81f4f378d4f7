#include "mcp/answer.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "json/writer.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/stateless.hpp"

namespace kestrova::mcp {
namespace {

// The JSON string of a lasting text, made on first use. Keyed by where the
// text lives, which never changes and is never freed; there are as many
// entries as documents the program holds.
const std::string& lastingJson(std::string_view text) {
  static std::mutex mu;
  static std::map<std::pair<const char*, size_t>, std::string> memo;
  std::lock_guard lock(mu);
  auto [it, fresh] = memo.try_emplace({text.data(), text.size()});
  if (fresh) json::appendString(it->second, text);
  return it->second;
}

void writeText(json::Writer& w, const std::string& text, std::string_view lasting) {
  w.key("text");
  if (lasting.empty())
    w.string(text);
  else {
    const std::string& json = lastingJson(lasting);
    // Room for what closes the answer too, so that it does not move the
    // whole text once more.
    w.out().reserve(w.out().size() + json.size() + 256);
    w.raw(json);
  }
}

void appendList(std::string& out, const std::vector<model::Content>& content) {
  json::Writer w(out);
  w.beginArray();
  for (const auto& c : content) {
    w.beginObject().key("type").string("text");
    writeText(w, c.text, c.lasting);
    w.endObject();
  }
  w.endArray();
}

void appendList(std::string& out, const std::vector<model::ResourceContents>& contents) {
  json::Writer w(out);
  w.beginArray();
  for (const auto& c : contents) {
    w.beginObject().key("uri").string(c.uri);
    if (!c.mimeType.empty()) w.key("mimeType").string(c.mimeType);
    writeText(w, c.text, c.lasting);
    w.endObject();
  }
  w.endArray();
}

// The members of a result object; false when there are none.
bool appendMembers(std::string& out, const std::string& members, EncodedAnswer::Span&) {
  out += members;
  return !members.empty();
}

bool appendMembers(std::string& out, const model::CallToolResult& r, EncodedAnswer::Span& list) {
  out += "\"content\":";
  list.at = out.size();
  appendList(out, r.content);
  list.length = out.size() - list.at;
  if (r.isError) out += ",\"isError\":true";
  return true;
}

bool appendMembers(std::string& out, const model::ReadResourceResult& r, EncodedAnswer::Span& list) {
  out += "\"contents\":";
  list.at = out.size();
  appendList(out, r.contents);
  list.length = out.size() - list.at;
  return true;
}

void appendStateless(std::string& out, const StatelessFields& s, bool afterMembers) {
  if (afterMembers) out += ',';
  out += "\"resultType\":\"complete\"";
  if (s.cache) {
    out += ",\"ttlMs\":";
    json::appendInt(out, s.cache->ttlMs);
    out += s.cache->isPrivate ? ",\"cacheScope\":\"private\"" : ",\"cacheScope\":\"public\"";
  }
  out += ",\"_meta\":{";
  json::appendString(out, meta::serverInfo);
  out += ':';
  json::Writer(out)
      .beginObject()
      .key("name")
      .string(s.server->name)
      .key("version")
      .string(s.server->version)
      .endObject();
  out += '}';
}

}  // namespace

EncodedAnswer encodeAnswer(std::string_view id, const Outcome& outcome) {
  EncodedAnswer e;
  if (!outcome) {
    e.text = encodeError(id, outcome.error());
    return e;
  }
  std::string& out = e.text;
  out.reserve(id.size() + 64);
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id;
  out += ",\"result\":{";
  const bool members =
      std::visit([&](const auto& body) { return appendMembers(out, body, e.contentList); }, outcome->body);
  if (outcome->stateless) appendStateless(out, *outcome->stateless, members);
  out += "}}";
  return e;
}

}  // namespace kestrova::mcp
