#include "mcp/types.hpp"

#include "json/writer.hpp"

namespace kestrova::mcp {

RpcError resourceNotFound(std::string_view uri) {
  RpcError e{codes::resourceNotFound, "Resource not found", {}};
  json::Writer(e.data).beginObject().key("uri").string(uri).endObject();
  return e;
}

namespace {

void appendContentList(std::string& out, const std::vector<Content>& content) {
  json::Writer w(out);
  w.beginArray();
  for (const auto& c : content)
    w.beginObject().key("type").string(c.type).key("text").string(c.text).endObject();
  w.endArray();
}

void appendResourceContents(std::string& out, const std::vector<ResourceContents>& contents) {
  json::Writer w(out);
  w.beginArray();
  for (const auto& c : contents) {
    w.beginObject().key("uri").string(c.uri);
    if (!c.mimeType.empty()) w.key("mimeType").string(c.mimeType);
    w.key("text").string(c.text).endObject();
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

size_t contentListJsonSize(const std::optional<std::vector<Content>>& content) {
  if (!content) return 4;                                       // null
  size_t n = 2 + (content->empty() ? 0 : content->size() - 1);  // brackets and commas
  for (const auto& c : *content)
    n +=
        std::string_view(R"({"type":,"text":})").size() + json::quotedSize(c.type) + json::quotedSize(c.text);
  return n;
}

size_t resourceContentsJsonSize(const std::optional<std::vector<ResourceContents>>& contents) {
  if (!contents) return 4;
  size_t n = 2 + (contents->empty() ? 0 : contents->size() - 1);
  for (const auto& c : *contents) {
    n += std::string_view(R"({"uri":,"text":})").size() + json::quotedSize(c.uri) + json::quotedSize(c.text);
    if (!c.mimeType.empty()) n += std::string_view(R"("mimeType":,)").size() + json::quotedSize(c.mimeType);
  }
  return n;
}

// The protocol wants a list in both results; a handler that gave none sends
// an empty one.
std::string callToolResultJson(const CallToolResult& r) {
  std::string out = "{\"content\":";
  if (r.content)
    appendContentList(out, *r.content);
  else
    out += "[]";
  if (r.isError) out += ",\"isError\":true";
  out += '}';
  return out;
}

std::string readResourceResultJson(const ReadResourceResult& r) {
  std::string out = "{\"contents\":";
  if (r.contents)
    appendResourceContents(out, *r.contents);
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
