#pragma once

// The stateless protocol revision, served beside the session-based ones:
// every request names its revision and the client's capabilities in its
// params' "_meta", and is answered without a session. This file holds what
// that revision adds to a request's journey: telling such a request apart,
// checking its envelope, and what it changes in an outcome.
//
// Which revision a request belongs to is decided per request. A request
// whose "_meta" names a protocol version (and every request of a method
// only that revision has) is stateless; any other message is handled by the
// session-based rules, so a client that never sends those fields never sees
// anything of this revision.

#include <optional>
#include <string>
#include <string_view>

#include "mcp/answer.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/model_types.hpp"

namespace kestrova::mcp {

// The stateless revisions this server speaks, newest first.
inline constexpr std::string_view statelessVersions[] = {"2026-07-28"};
bool isStatelessVersion(std::string_view v);

namespace meta {
inline constexpr std::string_view protocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view clientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view logLevel = "io.modelcontextprotocol/logLevel";
inline constexpr std::string_view serverInfo = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view clientInfo = "io.modelcontextprotocol/clientInfo";
// W3C trace context, as OpenTelemetry's MCP conventions carry it.
inline constexpr std::string_view traceParent = "traceparent";
}  // namespace meta

// The request's params' "_meta" object, or null.
const json::Value* requestMeta(const Message& m);
// The protocol version the request's "_meta" names; nullopt when it names
// none (or names it with something other than a string).
std::optional<std::string_view> metaVersion(const Message& m);
// Whether a request belongs to the stateless revision (see above).
// Notifications and responses never do: they are handled alike in both.
bool claimsStateless(const Message& m);

// -32022 with every revision this server speaks, newest first, and the
// one the client asked for.
RpcError unsupportedVersion(std::string_view requested);

// Checks a request as one of the stateless revision, whatever it carries:
// sets m.stateless, m.logLevel, and m.rejection or m.row. The checks, in
// order: the revision named (-32602 when absent, -32022 when not spoken
// here), the method (-32601 for one the revision lacks: ping and
// logging/setLevel among them), the client's capabilities (-32602 when
// absent), the log level asked for, and the row's own params check.
void checkStateless(Message& m);

// The log levels of the protocol, least severe first; -1 for a name that is
// none of them.
int logLevelRank(std::string_view name);
std::string_view logLevelName(int rank);

// What the stateless revision makes of an outcome: a result carries the
// revision's own fields (see StatelessFields) with `cache`, and "resource
// not found" is reported as invalid params, with the same text and data.
void completeStateless(Outcome& outcome, const Implementation& server, std::optional<CacheHint> cache);

}  // namespace kestrova::mcp
