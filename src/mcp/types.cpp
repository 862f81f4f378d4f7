#include "mcp/types.hpp"

#include "json/writer.hpp"

namespace kestrova::mcp {

RpcError resourceNotFound(std::string_view uri) {
  RpcError e{codes::resourceNotFound, "Resource not found", {}};
  json::Writer(e.data).beginObject().key("uri").string(uri).endObject();
  return e;
}

std::string contentListJson(const std::optional<std::vector<Content>>& content) {
  std::string out;
  json::Writer w(out);
  if (!content) {
    w.null();
    return out;
  }
  w.beginArray();
  for (const auto& c : *content)
    w.beginObject().key("type").string(c.type).key("text").string(c.text).endObject();
  w.endArray();
  return out;
}

std::string resourceContentsJson(const std::optional<std::vector<ResourceContents>>& contents) {
  std::string out;
  json::Writer w(out);
  if (!contents) {
    w.null();
    return out;
  }
  w.beginArray();
  for (const auto& c : *contents) {
    w.beginObject().key("uri").string(c.uri);
    if (!c.mimeType.empty()) w.key("mimeType").string(c.mimeType);
    w.key("text").string(c.text).endObject();
  }
  w.endArray();
  return out;
}

std::string callToolResultJson(const CallToolResult& r) {
  std::string out = "{\"content\":";
  // The protocol wants a list; a handler that gave none sends an empty one.
  if (r.content)
    out += contentListJson(r.content);
  else
    out += "[]";
  if (r.isError) out += ",\"isError\":true";
  out += '}';
  return out;
}

std::string readResourceResultJson(const ReadResourceResult& r) {
  std::string out = "{\"contents\":";
  if (r.contents)
    out += resourceContentsJson(r.contents);
  else
    out += "[]";
  out += '}';
  return out;
}

CallToolResult textResult(std::string text, bool isError) {
  CallToolResult r;
  r.content.emplace();
  r.content->push_back(Content{"text", std::move(text)});
  r.isError = isError;
  return r;
}

}  // namespace kestrova::mcp
