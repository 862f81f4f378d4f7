#include "mcp/types.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "json/writer.hpp"
#include "mcp/jsonrpc.hpp"

namespace kestrova::mcp {

RpcError resourceNotFound(std::string_view uri) {
  RpcError e{codes::resourceNotFound, "Resource not found", {}};
  json::Writer(e.data).beginObject().key("uri").string(uri).endObject();
  return e;
}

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

void appendContentList(std::string& out, const std::vector<Content>& content) {
  json::Writer w(out);
  w.beginArray();
  for (const auto& c : content) {
    w.beginObject().key("type").string(c.type);
    writeText(w, c.text, c.lasting);
    w.endObject();
  }
  w.endArray();
}

void appendResourceContents(std::string& out, const std::vector<ResourceContents>& contents) {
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

}  // namespace

std::string contentListJson(const std::optional<std::vector<Content>>& content) {
  std::string out;
  if (!content)
    out = "null";
  else
    appendContentList(out, *content);
  return out;
}

std::string resourceContentsJson(const std::optional<std::vector<ResourceContents>>& contents) {
  std::string out;
  if (!contents)
    out = "null";
  else
    appendResourceContents(out, *contents);
  return out;
}

// The protocol wants a list in both results; a handler that gave none sends
// an empty one, though on its own that list is written as null.
namespace {

// `{"<member>":<list>` plus `rest`, then `}`; the list comes from `appendList`,
// or is empty when the handler gave none.
template <class List, class AppendList>
EncodedResult encodeListResult(std::string_view member, const std::optional<List>& list,
                               AppendList appendList, std::string_view rest, std::string_view answerId) {
  EncodedResult e;
  std::string& out = e.json;
  if (!answerId.empty()) out = resultHead(answerId);
  const size_t result = out.size();
  out += "{\"";
  out += member;
  out += "\":";
  const size_t start = out.size();
  if (list)
    appendList(out, *list);
  else
    out += "[]";
  e.listSize = list ? out.size() - start : std::string_view("null").size();
  out += rest;
  out += '}';
  e.resultSize = out.size() - result;
  if (!answerId.empty()) out += '}';
  return e;
}

}  // namespace

EncodedResult encodeCallToolResult(const CallToolResult& r, std::string_view answerId) {
  return encodeListResult("content", r.content, appendContentList, r.isError ? ",\"isError\":true" : "",
                          answerId);
}

EncodedResult encodeReadResourceResult(const ReadResourceResult& r, std::string_view answerId) {
  return encodeListResult("contents", r.contents, appendResourceContents, "", answerId);
}

std::string callToolResultJson(const CallToolResult& r) { return encodeCallToolResult(r).json; }

std::string readResourceResultJson(const ReadResourceResult& r) { return encodeReadResourceResult(r).json; }

CallToolResult textResult(std::string text, bool isError) {
  CallToolResult r;
  r.content.emplace();
  r.content->push_back(Content{"text", std::move(text)});
  r.isError = isError;
  return r;
}

}  // namespace kestrova::mcp
