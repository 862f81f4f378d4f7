#pragma once

// The stateless protocol revision, served beside the session-based ones:
// every request names its revision and the client's capabilities in its
// params' "_meta", and is answered without a session. This file holds what
// that revision adds to a request's journey: telling such a request apart,
// judging its envelope, and the fields it adds to results.
//
// The era of a request is decided per request. A request whose "_meta"
// names a protocol version (and every "server/discover") is modern; any
// other message is handled exactly as the session-based revisions always
// were, so a client that never sends those fields never sees anything new.

#include <optional>
#include <string>
#include <string_view>

#include "mcp/jsonrpc.hpp"
#include "mcp/types.hpp"

namespace kestrova::mcp {

class Server;

// The stateless revisions this server speaks, newest first.
inline constexpr std::string_view modernVersions[] = {"2026-07-28"};
bool isModernVersion(std::string_view v);

namespace meta {
inline constexpr std::string_view protocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view clientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view logLevel = "io.modelcontextprotocol/logLevel";
inline constexpr std::string_view serverInfo = "io.modelcontextprotocol/serverInfo";
}  // namespace meta

// Error codes of the stateless revision.
namespace codes {
inline constexpr int64_t headerMismatch = -32020;
inline constexpr int64_t missingClientCapability = -32021;
inline constexpr int64_t unsupportedVersion = -32022;
}  // namespace codes

// The request's params' "_meta" object, or null.
const json::Value* requestMeta(const Message& m);
// The protocol version the request's "_meta" names; nullopt when it names
// none (or names it with something other than a string).
std::optional<std::string_view> metaVersion(const Message& m);
// Whether a request belongs to the stateless revision (see above).
// Notifications and responses never do: they are handled alike in both.
bool claimsModern(const Message& m);

// -32022 with every revision this server speaks, newest first, and the
// one the client asked for.
RpcError unsupportedVersion(std::string_view requested);

// Judges a request as one of the stateless revision, whatever it carries:
// sets m.modern, m.logLevel, and m.rejection or m.row. The checks, in order:
// the revision named (-32602 when absent, -32022 when not spoken here), the
// method (-32601 for one the revision lacks: ping and logging/setLevel among
// them), the client's capabilities (-32602 when absent), the log level asked
// for, and the row's own params check.
void judgeModern(Message& m);

// The log levels of the protocol, least severe first; -1 for a name that is
// none of them.
int logLevelRank(std::string_view name);
std::string_view logLevelName(int rank);

// What a complete result of the stateless revision carries beyond the
// session-based one's: `,"resultType":"complete"`, the cache hint when given,
// and the server's identity in "_meta". It goes just before the result's
// closing brace.
std::string modernResultTail(const Server& server, const std::optional<CacheHint>& cache);
// Appends the tail to a result object's text.
void modernizeResult(std::string& result, const Server& server, const std::optional<CacheHint>& cache);
// The same inside a whole answer whose result ends one byte before its end.
void modernizeAnswer(std::string& answer, const Server& server, const std::optional<CacheHint>& cache);

}  // namespace kestrova::mcp
