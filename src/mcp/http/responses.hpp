#pragma once

// The heads and bodies of the transport's answers: a complete answer from a
// Reply, the interim 100 Continue, and the head of an event stream. Each head
// is a Beast response header, serialised by Beast into one string. Fields go
// out in the order they are set here, and nothing is derived from the
// message (no prepare_payload, no keep_alive()): every field a client sees is
// set on purpose.

#include <array>
#include <boost/asio/buffer.hpp>
#include <string>
#include <string_view>

#include "mcp/http/routing.hpp"

namespace kestrova::mcp::http {

// A complete answer as it is written: the head, and the body, which is the
// Reply's own parts, not a copy.
struct PlainResponse {
  std::string head;
  std::string body;
  std::string_view lasting;
  std::string rest;
  std::array<boost::asio::const_buffer, 4> buffers() const {
    return {boost::asio::buffer(head), boost::asio::buffer(body), boost::asio::buffer(lasting),
            boost::asio::buffer(rest)};
  }
};

// `close`: the connection closes after it, which the answer says. `headOnly`:
// the answer to a HEAD, whose Content-Length still tells the body's size.
PlainResponse plainResponse(Reply r, bool close, bool headOnly);

// The interim answer to "Expect: 100-continue".
std::string_view continueResponse();

// The head of an event stream. On HTTP/1.1 its events are chunks; otherwise
// the stream ends with the connection. A stream that names no session has
// one of two shared heads.
std::string_view eventStreamHead(bool chunked);
std::string eventStreamHead(bool chunked, std::string_view sessionId);

}  // namespace kestrova::mcp::http
