#pragma once

// What the transport does with a request, decided from the request alone:
// its method and headers, the session its identifier names and, for a POST,
// its body. Nothing here touches a socket or a session, so every answer of
// the transport can be checked as a table.

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "mcp/http/access.hpp"
#include "mcp/http/session_table.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/types.hpp"

namespace kestrova::mcp::http {

// A complete answer without an event stream.
struct Reply {
  Reply(unsigned status, std::string text = {}, std::string extraHeaders = {}, bool close = false)
      : status(status), text(std::move(text)), extraHeaders(std::move(extraHeaders)), close(close) {}
  unsigned status = 200;
  std::string text;          // plain-text body (a line break is added); empty: none
  std::string extraHeaders;  // complete "Name: value\r\n" lines
  bool close = false;        // close the connection after it
};

// What the "Mcp-Session-Id" header led to.
enum class SessionLookup { NoHeader, Unknown, Known };

struct RequestHead {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  const boost::beast::http::fields& headers;
  bool loopbackConnection = false;
  SessionLookup session = SessionLookup::NoHeader;
};

struct Route {
  enum class Action {
    Reply,         // send `reply`
    CloseSession,  // close the named session, then send `reply`
    OpenStream,    // open the session's standalone event stream
    ReadBody,      // read the POST body and go on with routeBody
  };
  Action action = Action::Reply;
  Reply reply{200};
  std::string version;  // ReadBody: the request's protocol revision, defaulted
};

Route routeHead(const RequestHead& req, const AccessPolicy& access);

// The answer to a GET whose session would not hand over its standalone
// stream slot; nullopt when it did.
std::optional<Reply> replyToClaim(HttpSession::Claim claim);

// The failure of reading a request head or body; nullopt: the client went
// away (or the socket failed), and the connection just closes.
std::optional<Reply> replyToReadError(boost::beast::error_code ec, bool readingBody);

// A POST body that is to be served.
struct PostPlan {
  Frame frame;
  bool initializes = false;  // holds an "initialize" request
  bool hasRequest = false;   // needs an event stream for its answers
};

base::Expected<PostPlan, Reply> routeBody(std::string_view body, std::string_view version);

}  // namespace kestrova::mcp::http
