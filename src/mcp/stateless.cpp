/*
 * Tells requests of the stateless revision apart, checks their "_meta" envelope and adjusts their
 * outcomes. claimsStateless() makes the decision for a request, and checkStateless() then records
 * its verdict in the message itself, as either a rejection or a method row. completeStateless()
 * works at the other end, on the finished outcome. The functions share no mutable state, just
 * constant tables.
 */
#include "mcp/stateless.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "json/writer.hpp"
#include "mcp/methods.hpp"
#include "mcp/server.hpp"

namespace kestrova::mcp {
namespace {

// A level's rank is its index here, and SinkChannel::notify compares ranks, so the order decides
// what gets filtered: with a floor of "warning" (3), "notice" (2) is dropped and "error" (4)
// passes.
constexpr std::string_view logLevels[] = {"debug", "info",     "notice", "warning",
                                          "error", "critical", "alert",  "emergency"};

}  // namespace

bool isStatelessVersion(std::string_view v) {
  return std::find(std::begin(statelessVersions), std::end(statelessVersions), v) !=
         std::end(statelessVersions);
}

const json::Value* requestMeta(const Message& m) {
  if (!m.paramsValue.isObject()) return nullptr;
  const json::Value* meta = m.paramsValue.find("_meta");
  return meta && meta->isObject() ? meta : nullptr;
}

// The view points into the message's own parsed params, so it must not outlive them.
std::optional<std::string_view> metaVersion(const Message& m) {
  const json::Value* meta = requestMeta(m);
  const json::Value* v = meta ? meta->find(meta::protocolVersion) : nullptr;
  if (!v || !v->isString()) return std::nullopt;
  return std::string_view(v->text);
}

bool claimsStateless(const Message& m) {
  if (m.type != Message::Type::Request) return false;
  if (const Method* row = findMethod(m.method); row && row->statelessOnly) return true;
  const json::Value* meta = requestMeta(m);
  // Presence is enough, whatever the type: a version given as a number still claims the revision,
  // and checkStateless() then refuses it as missing.
  return meta && meta->find(meta::protocolVersion);
}

RpcError unsupportedVersion(std::string_view requested) {
  RpcError e{codes::unsupportedVersion, "Unsupported protocol version", {}};
  json::Writer w(e.data);
  w.beginObject().key("supported").beginArray();
  for (auto v : statelessVersions) w.string(v);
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
  if (rank < 0 || rank >= static_cast<int>(std::size(logLevels))) return {};
  return logLevels[rank];
}

void completeStateless(Outcome& outcome, const Implementation& server, std::optional<CacheHint> cache) {
  if (!outcome) {
    if (outcome.error().code == codes::resourceNotFound) outcome.error().code = codes::invalidParams;
    return;
  }
  // The address of `server` is stored, so it has to stay valid for as long as the outcome is used.
  outcome->stateless = StatelessFields{cache, &server};
}

void checkStateless(Message& m) {
  using base::cat;
  m.stateless = true;
  // Clears what earlier decoding may have left, so an early return below leaves a rejection and no
  // row.
  m.row = nullptr;
  m.rejection.reset();
  m.logLevel = -1;
  auto missing = [](std::string_view key) {
    return RpcError{codes::invalidParams, cat("invalid params: missing _meta ", base::quote(key)), {}};
  };
  auto version = metaVersion(m);
  if (!version) {
    m.rejection = missing(meta::protocolVersion);
    return;
  }
  if (!isStatelessVersion(*version)) {
    m.rejection = unsupportedVersion(*version);
    return;
  }
  const Method* row = findMethod(m.method);
  if (!row || !row->stateless || row->notification) {
    m.rejection = methodNotFound(m.method);
    return;
  }
  // Not null here: metaVersion() found a string in this same object.
  const json::Value* meta = requestMeta(m);
  const json::Value* caps = meta->find(meta::clientCapabilities);
  if (!caps || !caps->isObject()) {
    m.rejection = missing(meta::clientCapabilities);
    return;
  }
  if (const json::Value* level = meta->find(meta::logLevel)) {
    m.logLevel = level->isString() ? logLevelRank(level->text) : -1;
    if (m.logLevel < 0) {
      m.rejection = RpcError{
          codes::invalidParams, cat("invalid params: unknown _meta ", base::quote(meta::logLevel)), {}};
      return;
    }
  }
  m.rejection = methodRefusal(m, row);
  if (!m.rejection) m.row = row;
}

}  // namespace kestrova::mcp
