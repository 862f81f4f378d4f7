#pragma once

// JSON-RPC 2.0 messages as the MCP framework sees them: requests,
// notifications and responses, decoded from one JSON value or a batch.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "json/value.hpp"
#include "mcp/model_types.hpp"

namespace kestrova::mcp {

struct Method;

struct Message {
  enum class Type { Request, Notification, Response };
  Type type = Type::Request;
  std::string id;  // canonical JSON text of the id ("7", "\"abc\""); empty for notifications
  std::string method;
  std::string params;  // the "params" member as the peer wrote it; empty when absent
  // The same member, parsed with the frame: handlers read it from here, so
  // that no one parses params again. Null when absent. Only the members the
  // framework reads are built (the list is in jsonrpc.cpp), and containers
  // inside them are folded (json::Value::folded) except _meta: what a
  // handler needs whole, it takes as bytes through raw(). Its offsets count
  // from the start of the frame; raw() turns them into bytes of `params`.
  json::Value paramsValue;
  size_t paramsBase = 0;
  std::string result;             // responses: the "result" member's text
  std::optional<RpcError> error;  // responses

  // The framework's verdict on a request or notification, reached once when
  // the frame is decoded (see checkMessage in methods.hpp): the error that refuses
  // it, and otherwise the row of the method table that handles it (none for
  // a notification this server has no use for).
  std::optional<RpcError> rejection;
  const Method* row = nullptr;
  // A request of the stateless revision (stateless.hpp), and the log level
  // it asked for there: -1 for none, else a rank of logLevelRank.
  bool stateless = false;
  int logLevel = -1;
  // Who sent it, when the transport tells callers apart per request (HTTP
  // with access tokens); null means the server's own caller
  // (ServerOptions::caller).
  model::CallerRef caller;

  // The bytes the peer wrote for a value inside paramsValue.
  std::string_view raw(const json::Value& v) const {
    return std::string_view(params).substr(v.begin - paramsBase, v.end - v.begin);
  }
};

// One value read from a connection: a single message or a batch (array).
struct Frame {
  bool batch = false;
  std::vector<Message> messages;
};

// Decodes one JSON text into a frame, judging each message against the
// method table on the way (Message::rejection, Message::row). Fails with the
// reader's text for bad JSON, "empty batch", "duplicate message ID %q" and
// the texts of malformed messages.
base::Expected<Frame> decodeFrame(std::string_view text);

// The same for a text that is one message object, read in a single pass
// that also checks its syntax: a transport that has to find where a message
// ends can hand over a likely stretch of input without looking at it first.
// nullopt for a text the single pass does not read (bad JSON, a batch,
// params that are not an object, something after the message): decodeFrame
// then tells what it holds.
std::optional<base::Expected<Frame>> decodeSingle(std::string_view text);

std::string encodeError(std::string_view id, const RpcError& err);
std::string encodeNotification(std::string_view method, std::string_view params);

}  // namespace kestrova::mcp
