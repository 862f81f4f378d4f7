#pragma once

// JSON-RPC 2.0 messages as the MCP framework sees them: requests,
// notifications and responses, decoded from one JSON value or a batch.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "mcp/types.hpp"

namespace kestrova::mcp {

struct Message {
  enum class Type { Request, Notification, Response };
  Type type = Type::Request;
  std::string id;  // canonical JSON text of the id ("7", "\"abc\""); empty for notifications
  std::string method;
  std::string params;             // the "params" member as the peer wrote it; empty when absent
  std::string result;             // responses: the "result" member's text
  std::optional<RpcError> error;  // responses
};

// One value read from a connection: a single message or a batch (array).
struct Frame {
  bool batch = false;
  std::vector<Message> messages;
};

// Decodes one JSON text into a frame. Fails with the reader's text for bad
// JSON, "empty batch", "duplicate message ID %q" and the texts of
// malformed messages.
base::Expected<Frame> decodeFrame(std::string_view text);

std::string encodeResult(std::string_view id, std::string_view result);
std::string encodeError(std::string_view id, const RpcError& err);
std::string encodeNotification(std::string_view method, std::string_view params);

}  // namespace kestrova::mcp
