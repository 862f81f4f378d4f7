#pragma once

// The heads and bodies of the transport's answers as HTTP messages: a
// complete answer from a Reply, and the head of an event stream. Fields go
// out in the order they are set here, and nothing is derived from the
// message (no prepare_payload, no keep_alive()): every field a client sees is
// set on purpose.

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string_view>

#include "mcp/http/routing.hpp"

namespace kestrova::mcp::http {

using PlainResponse = boost::beast::http::response<boost::beast::http::string_body>;
using StreamHead = boost::beast::http::response<boost::beast::http::empty_body>;

// `close`: the connection closes after it, which the answer says. `headOnly`:
// the answer to a HEAD, whose Content-Length still tells the body's size.
PlainResponse plainResponse(Reply r, bool close, bool headOnly);

// The interim answer to "Expect: 100-continue".
const StreamHead& continueResponse();

// The head of an event stream. On HTTP/1.1 its events are chunks; otherwise
// the stream ends with the connection. A stream that names no session has
// one of two shared heads.
const StreamHead& eventStreamHead(bool chunked);
StreamHead eventStreamHead(bool chunked, std::string_view sessionId);

}  // namespace kestrova::mcp::http
