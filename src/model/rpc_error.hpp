#pragma once

// The error a request fails with: a JSON-RPC error object. The protocol
// engine refuses requests with it, and a provider's handler fails with it
// when it has no result at all (a tool that could not do its work still
// answers with a result marked isError, so that the assistant reads why).

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::model {

struct RpcError {
  int64_t code = 0;
  std::string message;
  std::string data;  // JSON text; empty for none
};

namespace codes {
inline constexpr int64_t parseError = -32700;
inline constexpr int64_t invalidRequest = -32600;
inline constexpr int64_t methodNotFound = -32601;
inline constexpr int64_t invalidParams = -32602;
inline constexpr int64_t internalError = -32603;
inline constexpr int64_t resourceNotFound = -32002;
// A back end that could not answer passes its own text on under code 0,
// which clients show as it is.
inline constexpr int64_t backendFailed = 0;
}  // namespace codes

// -32002 "Resource not found" with {"uri": uri} as data.
RpcError resourceNotFound(std::string_view uri);
// Why the back end behind a resource could not answer.
RpcError backendFailed(std::string why);

}  // namespace kestrova::model
