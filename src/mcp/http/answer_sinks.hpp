#pragma once

// Where the answers of a POST go: the sinks a session hands them to, from
// the request handlers' threads, and which pass them to the connection.

#include <cstdint>
#include <memory>

#include "mcp/http/listener_state.hpp"
#include "mcp/http/session_table.hpp"
#include "mcp/session.hpp"

namespace kestrova::mcp::http {

class HttpConnection;

// The answers of one POST as events of the stream `stream`. The POST keeps
// `session` in use until its answers are computed; `transient` (the same
// session, or null) is closed then, as it lives only as long as its POST.
std::shared_ptr<Sink> streamSink(std::shared_ptr<HttpConnection> conn, uint64_t stream,
                                 std::shared_ptr<ListenerState> shared, std::shared_ptr<HttpSession> session,
                                 std::shared_ptr<HttpSession> transient);

// The one answer of a stateless request that asked for no notifications:
// one JSON object, which is the whole response.
std::shared_ptr<Sink> jsonSink(std::shared_ptr<HttpConnection> conn, uint64_t stream);

// For a POST without a request: nothing to answer.
std::shared_ptr<Sink> discardSink();

}  // namespace kestrova::mcp::http
