#pragma once

// The MCP protocol objects that tools, resources and their handlers exchange
// with the framework. Only what this server uses is modelled.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "mcp/request_channel.hpp"

namespace kestrova::mcp {

// A JSON-RPC error object. `data` is JSON text, empty for none.
struct RpcError {
  int64_t code = 0;
  std::string message;
  std::string data;
};

// Error codes used by the framework and handlers.
namespace codes {
inline constexpr int64_t parseError = -32700;
inline constexpr int64_t invalidRequest = -32600;
inline constexpr int64_t methodNotFound = -32601;
inline constexpr int64_t invalidParams = -32602;
inline constexpr int64_t internalError = -32603;
inline constexpr int64_t resourceNotFound = -32002;
}  // namespace codes

// -32002 "Resource not found" with {"uri": uri} as data.
RpcError resourceNotFound(std::string_view uri);

// Hints about a tool's effects, for clients deciding whether a call needs
// the user's approval; an unset hint is left out of the list.
struct ToolAnnotations {
  std::optional<bool> readOnlyHint;
  std::optional<bool> destructiveHint;
  std::optional<bool> idempotentHint;
  std::optional<bool> openWorldHint;
};

struct Tool {
  std::string name;
  std::string title;  // optional
  std::string description;
  std::string inputSchema;   // JSON text of an object schema
  std::string outputSchema;  // optional JSON text
  std::optional<ToolAnnotations> annotations = std::nullopt;
};

// How long a client may keep a result of the stateless revision fresh, and
// whether caches shared between callers may hold it.
struct CacheHint {
  int64_t ttlMs = 0;
  bool isPrivate = false;
};

struct Resource {
  std::string uri;
  std::string name;
  std::string title;
  std::string description;
  std::string mimeType;
  // For what a read returns; none: the server's hint for what never changes
  // while it runs (ServerOptions::lastingCache).
  std::optional<CacheHint> cache = {};
};

struct ResourceTemplate {
  std::string uriTemplate;
  std::string name;
  std::string title;
  std::string description;
  std::string mimeType;
  std::optional<CacheHint> cache = {};  // as in Resource
};

// A content item of a tool result; this server produces text items only.
// `lasting`, when not empty, stands for `text`: a text that lives as long as
// the program (a compiled-in document). Its JSON form is made once and kept,
// since the documents clients ask for most run to tens of kilobytes.
struct Content {
  std::string type = "text";
  std::string text;
  std::string_view lasting = {};
};

struct CallToolResult {
  std::optional<std::vector<Content>> content;  // nullopt: no list at all
  bool isError = false;
};

struct ResourceContents {
  std::string uri;
  std::string mimeType;
  std::string text;
  std::string_view lasting = {};  // as in Content
};

struct ReadResourceResult {
  std::optional<std::vector<ResourceContents>> contents;
};

struct CallToolRequest {
  std::string sessionId;  // empty for the stdio session
  std::string name;
  // The "arguments" member exactly as the client wrote it: empty when absent,
  // "null" when null, white space and line breaks inside kept.
  std::string arguments;
  // Notifications about this request (progress among them); null when the
  // session offers none.
  std::shared_ptr<RequestChannel> channel = nullptr;
};

struct ReadResourceRequest {
  std::string sessionId;
  std::string uri;                                    // as the client sent it
  std::shared_ptr<RequestChannel> channel = nullptr;  // as in CallToolRequest
};

// Handlers run on threads of their own; the stop token fires when the client
// cancels the request or its connection goes away.
//
// A handler that never blocks (it only reads memory the program holds, such
// as compiled-in documents) may instead run on the thread that read the
// request: it is done in microseconds, and the two thread hand-offs it saves
// cost more than its work. Anything that may wait (network, disk, locks held
// across I/O) must stay MayBlock, or be written as an Async handler.
//
// An Async handler waits without a thread: it starts its work on the thread
// that read the request, returns at once and calls `reply` exactly once
// when done, from any thread (also before it returns). The request is valid
// only during the call; the stop token until `reply`.
enum class HandlerKind { MayBlock, NeverBlocks, Async };

using ToolHandler =
    std::function<base::Expected<CallToolResult, RpcError>(std::stop_token, const CallToolRequest&)>;
using ResourceHandler =
    std::function<base::Expected<ReadResourceResult, RpcError>(std::stop_token, const ReadResourceRequest&)>;

template <class R>
using Reply = std::function<void(base::Expected<R, RpcError>)>;
using AsyncToolHandler = std::function<void(std::stop_token, const CallToolRequest&, Reply<CallToolResult>)>;
using AsyncResourceHandler =
    std::function<void(std::stop_token, const ReadResourceRequest&, Reply<ReadResourceResult>)>;

// The MCP JSON forms, compact and HTML-safe.
std::string contentListJson(const std::optional<std::vector<Content>>& content);
std::string resourceContentsJson(const std::optional<std::vector<ResourceContents>>& contents);

// A result's JSON together with the size of the content list's JSON inside
// it, as contentListJson or resourceContentsJson would write that list on its
// own: observers report it, and it falls out of the one encoding for free.
//
// Given the request's id, `json` is the whole JSON-RPC answer around the
// result, written in the same pass: a result can run to megabytes, and
// copying it into its answer afterwards was a good part of a call's cost.
struct EncodedResult {
  std::string json;
  size_t listSize = 0;
  size_t resultSize = 0;  // the result's own share of `json`
};
EncodedResult encodeCallToolResult(const CallToolResult& r, std::string_view answerId = {});
EncodedResult encodeReadResourceResult(const ReadResourceResult& r, std::string_view answerId = {});
std::string callToolResultJson(const CallToolResult& r);
std::string readResourceResultJson(const ReadResourceResult& r);

// Convenience for handlers: one text item.
CallToolResult textResult(std::string text, bool isError = false);

}  // namespace kestrova::mcp
