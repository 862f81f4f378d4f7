#pragma once

// A connection carries whole JSON texts each way. Transports (stdio, the
// in-memory pair for tests) implement it; serveConnection runs one session
// over it.

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "mcp/server.hpp"

namespace kestrova::mcp {

class Connection {
 public:
  virtual ~Connection() = default;
  // The text of the next JSON value; nullopt at the end of input; an error
  // when the input cannot be read or framed.
  virtual base::Expected<std::optional<std::string>> read() = 0;
  // Writes one message. Safe to call from several threads; messages are
  // never interleaved.
  virtual void write(std::string_view message) = 0;
};

// Serves one session with an empty identifier until the input ends (no error)
// or a read or framing error ends it (returned). Requests still running at
// the end of input are answered before it returns.
base::Expected<void> serveConnection(const Server& server, Connection& conn);

}  // namespace kestrova::mcp
