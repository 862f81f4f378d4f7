/*
 * Judges a request in two stages, its head and then the body of a POST, and each stage yields
 * either a finished refusal or what the next step needs. admitHead and routeAdmitted read the head
 * through HeadFields; a Route with the action ReadBody carries the revision and version that tell
 * which body check applies: routeBody, routeStatelessBody or refuseStrayStateless. Nothing is
 * remembered between calls, so within each function the order of the checks decides which refusal
 * a request with several faults gets. The header values are views into the request's fields, which
 * must outlive them.
 */
#include "mcp/http/routing.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "base/base64.hpp"
#include "base/strings.hpp"
#include "json/value.hpp"
#include "mcp/methods.hpp"
#include "mcp/server.hpp"
#include "mcp/stateless.hpp"

namespace kestrova::mcp::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using base::cat;

// Taken when a request names none: the last revision before the header
// existed.
constexpr std::string_view defaultVersion = "2025-03-26";

// Joined by bare commas in the order of supportedVersions: two entries "a" and "b" give "a,b".
std::string protocolVersionList() {
  std::string out;
  for (auto v : supportedVersions) {
    if (!out.empty()) out += ',';
    out += v;
  }
  return out;
}

// Nullopt means the field is absent; a field sent without a value gives an empty view, so callers
// that need a value test for both.
std::optional<std::string_view> header(const bhttp::fields& f, std::string_view name) {
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// One Accept header, split at commas and trimmed; the wildcards that cover
// a type count for it.
void addAccepted(Accepts& a, std::string_view rest) {
  for (;;) {
    auto comma = rest.find(',');
    std::string_view v = base::trimBlanks(rest.substr(0, comma));
    if (v == "application/json" || v == "application/*") a.json = true;
    if (v == "text/event-stream" || v == "text/*") a.stream = true;
    if (v == "*/*") a.json = a.stream = true;
    if (comma == std::string_view::npos) break;
    // A comma at the very end leaves an empty rest, which matches nothing and ends the next pass.
    rest = rest.substr(comma + 1);
  }
}

// Event ids this server would have handed out look like "<stream>_<index>".
bool wellFormedEventId(std::string_view id) {
  auto us = id.find('_');
  // Exactly one underscore may occur: "s_12" goes on to the digit check, "a_b_1" does not.
  if (us == std::string_view::npos || id.find('_', us + 1) != std::string_view::npos) return false;
  std::string_view idx = id.substr(us + 1);
  // Eighteen digits always fit a signed 64-bit integer, whose largest value has nineteen.
  if (idx.empty() || idx.size() > 18) return false;
  for (char c : idx)
    if (c < '0' || c > '9') return false;
  return true;
}

Route answer(Reply r) { return Route{Route::Action::Reply, std::move(r), {}}; }

// The last argument marks the text as JSON, so it is sent without an added line break; the
// connection stays open. The id is empty where the refusal answers no identified request.
Reply jsonError(unsigned status, std::string_view id, RpcError e) {
  return Reply{status, encodeError(id, e), {}, false, true};
}

RpcError mismatch(std::string message) { return RpcError{codes::headerMismatch, std::move(message), {}}; }

// The value "Mcp-Name" stands for: its text, or the bytes of the base64
// sentinel form; nullopt when that form does not decode.
std::optional<std::string> headerName(std::string_view v) {
  constexpr std::string_view open = "=?base64?", close = "?=";
  // The length test keeps the two markers from sharing a character. "=?base64?=" starts and ends
  // as required but has 10 characters where the markers need 11; without the test the length
  // computed below would wrap around. As it is, that value counts as plain text.
  if (v.size() < open.size() + close.size() || !v.starts_with(open) || !v.ends_with(close))
    return std::string(v);
  // For "=?base64?YWJj?=" this takes 15 - 9 - 2 = 4 characters from offset 9, "YWJj", which decode
  // to "abc".
  return base::decodeBase64(v.substr(open.size(), v.size() - open.size() - close.size()));
}

// What "Mcp-Name" must match: a tool's name or a resource's URI.
std::optional<std::string_view> bodyName(const Message& m) {
  std::string_view member = nameMember(m.method);
  if (member.empty()) return std::nullopt;
  const json::Value* v = m.paramsValue.isObject() ? m.paramsValue.find(member) : nullptr;
  if (!v || !v->isString()) return std::nullopt;
  return std::string_view(v->text);
}

bool namesSomething(std::string_view method) { return !nameMember(method).empty(); }

// The header checks of a stateless request, in order: its method, its
// revision, and what it names.
std::optional<RpcError> headerProblem(const Message& m, const bhttp::fields& h) {
  auto method = header(h, "Mcp-Method");
  if (!method) return mismatch("Header mismatch: Mcp-Method header is missing");
  if (*method != m.method)
    return mismatch(cat("Header mismatch: Mcp-Method header value ", base::quote(*method),
                        " does not match body value ", base::quote(m.method)));
  auto version = header(h, "Mcp-Protocol-Version");
  auto bodyVersion = metaVersion(m);
  if (!version || version->empty())
    return mismatch("Header mismatch: MCP-Protocol-Version header is missing");
  // A body that names no revision passes here; only two differing values clash.
  if (bodyVersion && *bodyVersion != *version)
    return mismatch(cat("Header mismatch: MCP-Protocol-Version header value ", base::quote(*version),
                        " does not match body value ", base::quote(*bodyVersion)));
  // For a method that names nothing, an Mcp-Name header is ignored, not refused.
  if (!namesSomething(m.method)) return std::nullopt;
  auto name = header(h, "Mcp-Name");
  auto inBody = bodyName(m);
  if (!name) {
    if (inBody) return mismatch("Header mismatch: Mcp-Name header is missing");
    return std::nullopt;  // the params check refuses the body
  }
  auto decoded = headerName(*name);
  if (!decoded)
    return mismatch(cat("Header mismatch: Mcp-Name header value ", base::quote(*name), " is malformed"));
  // The comparison uses the decoded value, so a name sent in the sentinel form matches the plain
  // name in the body. A header whose body holds no usable name is a mismatch too, reported against
  // "".
  if (!inBody || *decoded != *inBody)
    return mismatch(cat("Header mismatch: Mcp-Name header value ", base::quote(*decoded),
                        " does not match body value ", base::quote(inBody.value_or(""))));
  return std::nullopt;
}

bool asksForNotifications(const Message& m) {
  const json::Value* meta = requestMeta(m);
  // A negative log level means that none was asked for. The progress token counts by being there;
  // its value is not looked at.
  return m.logLevel >= 0 || (meta && meta->find("progressToken"));
}

// The head's fields as the connection walked them once for both steps,
// else walked here.
class Walked {
 public:
  // The pointer leads either to the caller's fields, which must outlive this object, or into own_.
  // A copy would still point into the original's own_, so use it as a local and do not copy it.
  explicit Walked(const RequestHead& req) : fields_(req.fields) {
    if (!fields_) fields_ = &own_.emplace(req.headers);
  }
  const HeadFields& operator*() const { return *fields_; }

 private:
  std::optional<HeadFields> own_;
  const HeadFields* fields_;
};

}  // namespace

HeadFields::HeadFields(const bhttp::fields& f) {
  // Keeps the value that came first, even an empty one, since a set slot is not written again.
  auto first = [](std::optional<std::string_view>& slot, std::string_view v) {
    if (!slot) slot = v;
  };
  for (const auto& field : f) {
    std::string_view v(field.value().data(), field.value().size());
    // Beast has already matched the names it knows to an enum, so these cases need no text
    // comparison. `continue` goes to the next field of the loop; `break` leaves just the switch
    // and goes on to the comparisons by name below.
    switch (field.name()) {
      case bhttp::field::host:
        ++hosts;
        first(host, v);
        continue;
      case bhttp::field::origin: first(origin, v); continue;
      case bhttp::field::authorization: first(authorization, v); continue;
      case bhttp::field::accept: addAccepted(accepts, v); continue;
      default: break;
    }
    std::string_view name(field.name_string().data(), field.name_string().size());
    for (size_t i = 0; i < std::size(single); ++i) {
      if (name.size() != single[i].size() || !beast::iequals(name, single[i])) continue;
      // Repeats are counted although only the first value is kept: routeAdmitted refuses on the
      // count.
      ++singleCount[i];
      if (i == versionField) first(version, v);
      if (i == sessionField) first(sessionId, v);
    }
    if (name.size() == 13 && beast::iequals(name, "Last-Event-ID")) first(lastEventId, v);
  }
}

Route routeHead(const RequestHead& req, const AccessPolicy& access) {
  if (auto refusal = admitHead(req, access)) return answer(std::move(*refusal));
  return routeAdmitted(req);
}

std::optional<Reply> admitHead(const RequestHead& req, const AccessPolicy& access) {
  const Walked walked(req);
  const HeadFields& h = *walked;
  // Must come before checkAccess, which is given the first Host value alone and would not see a
  // second one.
  if (h.hosts > 1) return Reply{400, "Bad Request: multiple Host headers", {}, true};

  AccessRequest ar;
  ar.loopbackConnection = req.loopbackConnection;
  ar.host = h.host;
  ar.origin = h.origin;
  ar.authorization = h.authorization;
  // The challenge header is added only when the refusal asks for it. Unlike the refusal above,
  // this one leaves the connection open.
  if (auto refusal = checkAccess(access, ar))
    return Reply{refusal->status, std::string(refusal->text),
                 refusal->bearerChallenge ? std::vector<HeaderField>{{"WWW-Authenticate", "Bearer"}}
                                          : std::vector<HeaderField>{},
                 false};
  return std::nullopt;
}

Route routeAdmitted(const RequestHead& req) {
  const Walked walked(req);
  const HeadFields& h = *walked;
  // A gateway in front may act on another of several values than this
  // server would: such a request is refused, not guessed at.
  for (size_t i = 0; i < std::size(HeadFields::single); ++i)
    if (h.singleCount[i] > 1)
      return answer({400, cat("Bad Request: multiple ", HeadFields::single[i], " headers"), {}, true});

  const bool isGet = req.method == bhttp::verb::get;
  const bool isPost = req.method == bhttp::verb::post;
  const bool isDelete = req.method == bhttp::verb::delete_;
  const Accepts acc = h.accepts;
  const auto& v = h.version;

  // The stateless revision has POST alone, and no sessions or replay to
  // honour: the session and Last-Event-ID headers are not even looked at.
  if (v && isStatelessVersion(*v)) {
    if (!isPost) return answer({405, "Method Not Allowed", {{"Allow", "POST"}}});
    if (!(acc.json && acc.stream))
      return answer({400, "Accept must contain both 'application/json' and 'text/event-stream'"});
    // The 200 merely fills the Reply, which has no default constructor; with ReadBody the real
    // answer comes after the body has been judged.
    return Route{Route::Action::ReadBody, Reply{200}, std::string(*v), Revision::Stateless, true};
  }

  if (isGet && !acc.stream) return answer({400, "Accept must contain 'text/event-stream' for GET requests"});
  // A DELETE needs no Accept header. Any method besides GET and DELETE is held to the POST rule,
  // so a PUT without both types gets this 400, not the 405 further down.
  if (!isGet && !isDelete && !(acc.json && acc.stream))
    return answer({400, "Accept must contain both 'application/json' and 'text/event-stream'"});

  // From here on, a session that is not known means that the request named none, which is what the
  // refusals below tell the client.
  if (req.session == SessionLookup::Unknown) return answer({404, "session not found"});
  const bool known = req.session == SessionLookup::Known;
  if (isDelete) {
    if (!known) return answer({400, "Bad Request: DELETE requires an Mcp-Session-Id header"});
    // Returns before the version is examined, so a DELETE closes its session whatever revision it
    // names.
    return Route{Route::Action::CloseSession, Reply{204}, {}};
  }
  if (isGet && !known) return answer({400, "Bad Request: GET requires an Mcp-Session-Id header"});
  if (!isGet && !isPost) return answer({405, "Method Not Allowed", {{"Allow", "GET, POST, DELETE"}}});

  // An empty version header counts as absent: the default is taken and `named` stays false.
  std::string version(v && !v->empty() ? *v : defaultVersion);
  const bool named = v && !v->empty();
  if (!isSupportedVersion(version)) {
    // Without a session this may be a client of a later stateless revision:
    // its body tells.
    if (isPost && !known)
      return Route{Route::Action::ReadBody, Reply{200}, std::move(version), Revision::Undecided, true};
    return answer({400, cat("Bad Request: Unsupported protocol version (supported versions: ",
                            protocolVersionList(), ")")});
  }

  const auto& last = h.lastEventId;
  if (isGet) {
    // Both cases are refused, with different texts: "abc" is malformed, while "abc_7" is well
    // formed but asks for a replay.
    if (last) {
      if (!wellFormedEventId(*last))
        return answer({400, cat("malformed Last-Event-ID ", base::quote(*last))});
      return answer({400, "stream replay unsupported"});
    }
    return Route{Route::Action::OpenStream, Reply{200}, std::move(version)};
  }
  if (last) return answer({400, "can't send Last-Event-ID for POST request"});
  return Route{Route::Action::ReadBody, Reply{200}, std::move(version), Revision::SessionBased, named};
}

// Uses the same text as routeAdmitted, so a client reads the same refusal whether the head or the
// body settled it.
Reply sessionVersionRefusal() {
  return Reply{
      400,
      cat("Bad Request: Unsupported protocol version (supported versions: ", protocolVersionList(), ")")};
}

std::optional<Reply> replyToClaim(HttpSession::Claim claim) {
  switch (claim) {
    case HttpSession::Claim::Conflict: return Reply{409, "stream ID conflicts with ongoing stream"};
    // Same answer as routeAdmitted gives for an unknown session.
    case HttpSession::Claim::Closed: return Reply{404, "session not found"};
    case HttpSession::Claim::Ok: break;
  }
  return std::nullopt;
}

std::optional<Reply> replyToReadError(beast::error_code ec, bool readingBody) {
  // Tested before readingBody, which would otherwise turn an oversized body into the general 400.
  // Each refusal here closes the connection, because after a failed read the start of a next
  // request cannot be found.
  if (ec == bhttp::error::body_limit) return Reply{413, "request body too large", {}, true};
  if (readingBody) return Reply{400, "failed to read body", {}, true};
  if (ec == bhttp::error::header_limit) return Reply{431, "request header too large", {}, true};
  // bad_method serves only to obtain the category of Beast's HTTP errors; an error of another
  // category, such as a socket failure, gets no answer. end_of_stream and partial_message belong
  // to that category, so they have to be listed by name.
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == boost::asio::error::eof ||
      ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category())
    return std::nullopt;
  return Reply{400, "malformed HTTP request", {}, true};
}

base::Expected<PostPlan, Reply> routeBody(std::string_view body, std::string_view version) {
  if (body.empty()) return base::unexpected(Reply{400, "POST requires a non-empty body"});
  auto frame = decodeFrame(body);
  if (!frame) return base::unexpected(Reply{400, cat("malformed payload: ", frame.error().message)});
  // Versions are dates written year first, so comparing them as text orders them by time:
  // "2025-03-26" sorts before "2025-06-18". A batch is refused from noBatchVersion itself onwards.
  if (frame->batch && version >= noBatchVersion)
    return base::unexpected(Reply{400, cat("JSON-RPC batching is not supported in ", noBatchVersion,
                                           " and later (request version: ", version, ")")});
  PostPlan plan;
  for (const Message& m : frame->messages) {
    // The decoder already ran the method check.
    if (m.rejection) return base::unexpected(Reply{400, m.rejection->message});
    if (m.type == Message::Type::Request) {
      plan.hasRequest = true;
      // `row` can be null, so it is tested before it is read.
      if (m.row && m.row->opensSession) plan.initializes = true;
    }
  }
  // Moved last, since the loop above reads the messages in place.
  plan.frame = std::move(*frame);
  return plan;
}

}  // namespace kestrova::mcp::http

namespace kestrova::mcp::http {

base::Expected<StatelessPlan, Reply> routeStatelessBody(std::string_view body, const bhttp::fields& headers) {
  if (body.empty())
    return base::unexpected(
        jsonError(400, {}, RpcError{codes::invalidRequest, "POST requires a non-empty body", {}}));
  auto frame = decodeFrame(body);
  if (!frame) {
    // The second parse runs only after a failure and tells two cases apart: text that is no JSON
    // at all, such as "{", is a parse error, while JSON that is no valid message is an invalid
    // request.
    const int64_t code = json::parse(body, 0) ? codes::invalidRequest : codes::parseError;
    return base::unexpected(
        jsonError(400, {}, RpcError{code, cat("malformed payload: ", frame.error().message), {}}));
  }
  if (frame->batch)
    return base::unexpected(jsonError(
        400, {}, RpcError{codes::invalidRequest, "invalid request: batches are not supported", {}}));
  StatelessPlan plan;
  Message& m = frame->messages.front();
  if (m.type == Message::Type::Request) {
    // The header has already chosen the stateless rules, so they are applied even if decoding did
    // not mark the message as stateless. This has to come before `rejection` is read below.
    if (!m.stateless) checkStateless(m);
    // Header problems win over faults in the body: a request for an unknown method that also lacks
    // Mcp-Method gets the mismatch with 400, not the 404.
    if (auto problem = headerProblem(m, headers))
      return base::unexpected(jsonError(400, m.id, std::move(*problem)));
    if (m.rejection)
      return base::unexpected(
          jsonError(m.rejection->code == codes::methodNotFound ? 404 : 400, m.id, *m.rejection));
    plan.hasRequest = true;
    plan.stream = asksForNotifications(m);
  } else if (m.rejection) {
    return base::unexpected(jsonError(400, {}, *m.rejection));
  }
  // `m` refers into this frame, so the plan's flags are worked out before the move.
  plan.frame = std::move(*frame);
  return plan;
}

std::optional<Reply> refuseStrayStateless(std::string_view body, const bhttp::fields& headers) {
  // Most bodies are told apart without being parsed twice.
  if (body.find(meta::protocolVersion) == std::string_view::npos) return std::nullopt;
  auto frame = decodeFrame(body);
  // A body that does not decode, or a batch, is left to the caller's next step, which words its
  // own refusal.
  if (!frame || frame->batch) return std::nullopt;
  const Message& m = frame->messages.front();
  if (m.type != Message::Type::Request || !m.stateless) return std::nullopt;
  auto bodyVersion = metaVersion(m);
  if (!bodyVersion) return std::nullopt;
  auto v = header(headers, "Mcp-Protocol-Version");
  if (!v || v->empty())
    return jsonError(400, m.id, mismatch("Header mismatch: MCP-Protocol-Version header is missing"));
  if (*v != *bodyVersion)
    return jsonError(400, m.id,
                     mismatch(cat("Header mismatch: MCP-Protocol-Version header value ", base::quote(*v),
                                  " does not match body value ", base::quote(*bodyVersion))));
  // Header and body agree here, yet routeAdmitted did not take the version for a stateless one, or
  // the POST would have been routed as Stateless. What remains to refuse is the version itself.
  return jsonError(400, m.id, unsupportedVersion(*bodyVersion));
}

}  // namespace kestrova::mcp::http
