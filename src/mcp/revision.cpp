/*
 * Tells requests of the stateless revision apart by their "_meta", ranks log levels, and adds that
 * revision's fields to results that are already encoded. The readers of "_meta" build on
 * requestMeta, which gives null unless both params and "_meta" are objects. The two modernize
 * functions splice the text of modernResultTail in place, so no result is parsed again.
 */
#include "mcp/revision.hpp"

#include <algorithm>

#include "json/writer.hpp"
#include "mcp/server.hpp"

namespace kestrova::mcp {
namespace {

// A level's index is its rank: "warning" is 3, so a floor of 3 drops "notice" (2) and lets "error"
// (4) through.
constexpr std::string_view logLevels[] = {"debug", "info",     "notice", "warning",
                                          "error", "critical", "alert",  "emergency"};

}  // namespace

bool isModernVersion(std::string_view v) {
  return std::find(std::begin(modernVersions), std::end(modernVersions), v) != std::end(modernVersions);
}

const json::Value* requestMeta(const Message& m) {
  if (!m.paramsValue.isObject()) return nullptr;
  const json::Value* meta = m.paramsValue.find("_meta");
  return meta && meta->isObject() ? meta : nullptr;
}

// Returns a view, not a copy, so the message must outlive it.
std::optional<std::string_view> metaVersion(const Message& m) {
  const json::Value* meta = requestMeta(m);
  const json::Value* v = meta ? meta->find(meta::protocolVersion) : nullptr;
  if (!v || !v->isString()) return std::nullopt;
  return std::string_view(v->text);
}

bool claimsModern(const Message& m) {
  if (m.type != Message::Type::Request) return false;
  if (m.method == "server/discover") return true;
  const json::Value* meta = requestMeta(m);
  // A version of any JSON type counts. With a number there, metaVersion gives nullopt, yet the
  // request is still judged as modern.
  return meta && meta->find(meta::protocolVersion);
}

RpcError unsupportedVersion(std::string_view requested) {
  RpcError e{codes::unsupportedVersion, "Unsupported protocol version", {}};
  json::Writer w(e.data);
  w.beginObject().key("supported").beginArray();
  for (auto v : modernVersions) w.string(v);
  for (auto v : supportedVersions) w.string(v);
  w.endArray().key("requested").string(requested).endObject();
  return e;
}

int logLevelRank(std::string_view name) {
  for (size_t i = 0; i < std::size(logLevels); ++i)
    if (logLevels[i] == name) return static_cast<int>(i);
  return -1;
}

std::string_view logLevelName(int rank) {
  // Takes the -1 that logLevelRank returns for an unknown name and gives an empty view for it.
  if (rank < 0 || rank >= static_cast<int>(std::size(logLevels))) return {};
  return logLevels[rank];
}

// Begins with a comma and closes only its own "_meta", so it fits only behind a member of an open
// object.
std::string modernResultTail(const Server& server, const std::optional<CacheHint>& cache) {
  std::string out = ",\"resultType\":\"complete\"";
  if (cache) {
    out += ",\"ttlMs\":";
    json::appendInt(out, cache->ttlMs);
    out += cache->isPrivate ? ",\"cacheScope\":\"private\"" : ",\"cacheScope\":\"public\"";
  }
  out += ",\"_meta\":{";
  json::appendString(out, meta::serverInfo);
  out += ':';
  json::Writer(out)
      .beginObject()
      .key("name")
      .string(server.implementation().name)
      .key("version")
      .string(server.implementation().version)
      .endObject();
  out += '}';
  return out;
}

// A result object always has members here, so the tail's leading comma is
// right; the tail goes in before the closing brace, which moves one byte.
void modernizeResult(std::string& result, const Server& server, const std::optional<CacheHint>& cache) {
  if (result.empty() || result.back() != '}') return;
  result.insert(result.size() - 1, modernResultTail(server, cache));
}

void modernizeAnswer(std::string& answer, const Server& server, const std::optional<CacheHint>& cache) {
  // The last byte closes the answer and the one before it the result: in {"result":{"a":1}} the
  // tail goes in right after the 1.
  if (answer.size() < 2 || answer[answer.size() - 2] != '}') return;
  answer.insert(answer.size() - 2, modernResultTail(server, cache));
}

}  // namespace kestrova::mcp
