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

// Where an answer being encoded is written, and where the lasting text it
// leaves out belongs.
struct Encoding {
  Encoding(std::string& o, bool g) : out(o), givingUp(g) {}
  std::string& out;
  // The texts are the encoder's to give up (encodeAnswerGivingUp, which
  // holds the outcome as its own, not const).
  const bool givingUp;
  size_t splitAt = 0;
  std::string_view lasting;
};

// Below this a text is written as it is: giving it up saves too little.
constexpr size_t givenUpText = size_t{16} << 20;

void writeText(json::Writer& w, Encoding& t, const std::string& text, std::string_view lasting) {
  w.key("text");
  if (lasting.empty()) {
    if (t.givingUp && text.size() >= givenUpText)
      json::appendStringReleasing(w.out(), const_cast<std::string&>(text));
    else
      w.string(text);
    return;
  }
  const std::string& json = lastingJson(lasting);
  // The first is left for the transport to send from where it is kept.
  if (t.lasting.empty()) {
    t.splitAt = t.out.size();
    t.lasting = json;
    return;
  }
  // Room for what closes the answer too, so that it does not move the
  // whole text once more.
  w.out().reserve(w.out().size() + json.size() + 256);
  w.raw(json);
}

void appendList(Encoding& t, const std::vector<model::Content>& content) {
  json::Writer w(t.out);
  w.beginArray();
  for (const auto& c : content) {
    w.beginObject().key("type").string("text");
    writeText(w, t, c.text, c.lasting);
    w.endObject();
  }
  w.endArray();
}

void appendList(Encoding& t, const std::vector<model::ResourceContents>& contents) {
  json::Writer w(t.out);
  w.beginArray();
  for (const auto& c : contents) {
    w.beginObject().key("uri").string(c.uri);
    if (!c.mimeType.empty()) w.key("mimeType").string(c.mimeType);
    writeText(w, t, c.text, c.lasting);
    w.endObject();
  }
  w.endArray();
}

// The content list at the end of t.out, as a span of the whole answer.
template <class List>
void appendContentList(Encoding& t, const List& list, EncodedAnswer::Span& span) {
  span.at = t.out.size();
  appendList(t, list);
  span.length = t.out.size() + t.lasting.size() - span.at;
}

// The members of a result object; false when there are none.
bool appendMembers(Encoding& t, const std::string& members, EncodedAnswer::Span&) {
  t.out += members;
  return !members.empty();
}

bool appendMembers(Encoding& t, const model::CallToolResult& r, EncodedAnswer::Span& list) {
  t.out += "\"content\":";
  appendContentList(t, r.content, list);
  if (r.isError) t.out += ",\"isError\":true";
  return true;
}

bool appendMembers(Encoding& t, const model::ReadResourceResult& r, EncodedAnswer::Span& list) {
  t.out += "\"contents\":";
  appendContentList(t, r.contents, list);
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

std::string EncodedAnswer::joined() && {
  if (lasting.empty() && rest.empty()) return std::move(text);
  std::string whole;
  whole.reserve(size());
  whole += text;
  whole += lasting;
  whole += rest;
  return whole;
}

std::string EncodedAnswer::contentListText() const {
  std::string whole = EncodedAnswer(*this).joined();
  return whole.substr(contentList.at, contentList.length);
}

namespace {

EncodedAnswer encode(std::string_view id, const Outcome& outcome, bool givingUp) {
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
  Encoding t(out, givingUp);
  const bool members =
      std::visit([&](const auto& body) { return appendMembers(t, body, e.contentList); }, outcome->body);
  if (outcome->stateless) appendStateless(out, *outcome->stateless, members);
  out += "}}";
  if (!t.lasting.empty()) {
    e.lasting = t.lasting;
    e.rest.assign(out, t.splitAt);
    out.resize(t.splitAt);
  }
  return e;
}

}  // namespace

EncodedAnswer encodeAnswer(std::string_view id, const Outcome& outcome) { return encode(id, outcome, false); }

EncodedAnswer encodeAnswerGivingUp(std::string_view id, Outcome& outcome) {
  return encode(id, outcome, true);
}

}  // namespace kestrova::mcp
