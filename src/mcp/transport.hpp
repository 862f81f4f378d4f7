#pragma once

// A connection carries whole JSON texts each way. The transports that hold
// one session per connection implement it (stdio, and the in-memory pair of
// memory_transport.hpp that tests drive sessions with); serveConnection runs
// one session over it. HTTP keeps its own table of sessions and does not.

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "mcp/answer.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/server.hpp"

namespace kestrova::mcp {

class Connection {
 public:
  virtual ~Connection() = default;
  // The text of the next JSON value; nullopt at the end of input; an error
  // when the input cannot be read or framed.
  virtual base::Expected<std::optional<std::string>> read() = 0;
  // The next JSON value decoded (decodeFrame); nullopt at the end of input;
  // an error when the input cannot be read, framed or decoded. A transport
  // that can decode a message where it lies overrides it.
  virtual base::Expected<std::optional<Frame>> readFrame();
  // Writes one message. Safe to call from several threads; messages are
  // never interleaved. The message is handed over, so that a transport that
  // holds answers back need not copy them.
  virtual void write(std::string message) = 0;
  // Writes one answer as the encoder left it (answer.hpp); a transport that
  // writes from several buffers sends its parts without joining them.
  virtual void writeAnswer(EncodedAnswer answer) { write(std::move(answer).joined()); }

  // A batch's array of answers is held until it is whole, unless it grows
  // past this many bytes (zero: never): then it goes out in parts as its
  // answers come, from "[" to "]", with no other message between them.
  virtual size_t arrayBound() const { return 0; }
  virtual void writeArrayPart(std::string part, bool last) {
    (void)part;
    (void)last;
  }
};

struct Drain;

// Serves one session with an empty identifier until the input ends (no error)
// or a read or framing error ends it (returned). Requests still running at
// the end of input are answered before it returns. A connection whose input
// ends because `drain` began (StdioConnection's stop) drains the session
// (drain.hpp) instead, and returns no error.
base::Expected<void> serveConnection(const Server& server, Connection& conn, const Drain& drain);
base::Expected<void> serveConnection(const Server& server, Connection& conn);

}  // namespace kestrova::mcp
