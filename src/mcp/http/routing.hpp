#pragma once

// What the transport does with a request, decided from the request alone:
// its method and headers, the session its identifier names and, for a POST,
// its body. Nothing here touches a socket or a session, so every answer of
// the transport can be checked as a table.

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "mcp/http/access.hpp"
#include "mcp/http/session_table.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/model_types.hpp"

namespace kestrova::mcp::http {

// A header field of an answer: its name as it is written, and its value.
using HeaderField = std::pair<std::string, std::string>;

// A complete answer without an event stream.
struct Reply {
  Reply(unsigned status, std::string text = {}, std::vector<HeaderField> extraHeaders = {},
        bool close = false, bool json = false)
      : status(status),
        text(std::move(text)),
        extraHeaders(std::move(extraHeaders)),
        close(close),
        json(json) {}
  unsigned status = 200;
  std::string text;                       // plain-text body (a line break is added); empty: none
  std::vector<HeaderField> extraHeaders;  // after the others, in this order
  bool close = false;                     // close the connection after it
  bool json = false;                      // `text` is a JSON body, sent as it is
  // A JSON body whose lasting text the encoder left out (answer.hpp): the
  // body is `text`, then `lasting`, then `rest`.
  std::string_view lasting;
  std::string rest;
};

// Which revisions' rules a request follows. The "MCP-Protocol-Version"
// header decides: a stateless revision's version makes it Stateless; a
// version no revision knows, on a POST that names no session, leaves it
// Undecided until the body is read (a body that names a stateless revision
// in its "_meta" is answered as one, any other by the session-based rules);
// everything else is SessionBased, so that clients of those revisions never
// see anything of the stateless one.
enum class Revision { SessionBased, Stateless, Undecided };

// What the "Mcp-Session-Id" header led to.
enum class SessionLookup { NoHeader, Unknown, Known };

// What the Accept headers allow.
struct Accepts {
  bool json = false;
  bool stream = false;
};

// The header fields routing reads, gathered in one walk over the request's
// fields: each by-name lookup compares names without regard to case, and a
// dozen of them cost more than the walk. Of a repeated field the first
// value is kept, as a lookup would find it, and how often it came.
struct HeadFields {
  // The fields a gateway might pick another value of than this server
  // would, in the order their refusals are checked.
  static constexpr std::string_view single[] = {"Mcp-Method", "Mcp-Name", "MCP-Protocol-Version",
                                                "Mcp-Session-Id"};
  static constexpr size_t versionField = 2, sessionField = 3;
  size_t hosts = 0;
  size_t singleCount[std::size(single)] = {};
  std::optional<std::string_view> host, origin, authorization, version, sessionId, lastEventId;
  Accepts accepts;

  explicit HeadFields(const boost::beast::http::fields& f);
};

struct RequestHead {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  const boost::beast::http::fields& headers;
  bool loopbackConnection = false;
  SessionLookup session = SessionLookup::NoHeader;
  // The same head's fields walked once, when the caller kept them for both
  // steps (admitHead, then routeAdmitted); null: walked here.
  const HeadFields* fields = nullptr;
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
  Revision revision = Revision::SessionBased;
  // ReadBody: the request named its revision in a header. A POST that names
  // none and no session, yet whose body names a stateless revision, is
  // refused as a header mismatch.
  bool versionHeader = false;
};

// admitHead, then routeAdmitted.
Route routeHead(const RequestHead& req, const AccessPolicy& access);
// The checks that come before who is asking matters: one Host header, the
// Host and Origin rules, the shared token. Nullopt: the request goes on.
std::optional<Reply> admitHead(const RequestHead& req, const AccessPolicy& access);
// What an admitted request leads to; `req.session` already says whether its
// session is one the caller may use.
Route routeAdmitted(const RequestHead& req);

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

// A POST of the stateless revision that is to be served: one request, or a
// notification or response, which gets 202.
struct StatelessPlan {
  Frame frame;
  bool hasRequest = false;
  // The request asked for a log level or progress: its answer is an event
  // stream that may carry notifications first. Otherwise one JSON object.
  bool stream = false;
};

// Judges the body of a POST whose header named a stateless revision: one
// message, whose "_meta" names the same revision, with "Mcp-Method" (and
// "Mcp-Name" for the methods that name something) agreeing with the body;
// "Mcp-Name" may carry the name as "=?base64?...?=". Refusals are JSON-RPC
// errors in a JSON body: 400, or 404 for a method the revision lacks.
base::Expected<StatelessPlan, Reply> routeStatelessBody(std::string_view body,
                                                        const boost::beast::http::fields& headers);

// For a POST routed as SessionBased or Undecided: when its body is one request that
// names a stateless revision in "_meta", the refusal a client of that
// revision understands (-32022 for a version no revision knows, -32020 for a
// missing or different header); nullopt for any other body, which is then
// served, or refused, by the session-based rules.
std::optional<Reply> refuseStrayStateless(std::string_view body, const boost::beast::http::fields& headers);

// What an Undecided POST whose body is not of the stateless revision gets:
// the refusal of a version no revision knows.
Reply sessionVersionRefusal();

}  // namespace kestrova::mcp::http
