/*
 * Builds the answers of an OAuth resource server as values and sends nothing itself. A metadata
 * path is answered directly, while nullopt lets the caller go on with any other path. A verdict's
 * kind is mapped twice, to the HTTP answer and to the reason it counts as, so a new kind needs a
 * case in both switches.
 */
#include "mcp/http/bearer_answers.hpp"

#include "base/strings.hpp"

namespace kestrova::mcp::http {
namespace {

using base::cat;

std::string scopeList(const ResourceMetadata& md) {
  std::string out;
  for (const auto& s : md.scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// The challenge's parameters, in the order clients have been seen to read
// them: the error first, then what to ask for and where to look.
std::string challenge(std::string_view error, const ResourceMetadata& md) {
  std::string out = "Bearer ";
  if (!error.empty()) out += cat("error=\"", error, "\", ");
  // The scope stands before the metadata URL for insufficient_scope and after it otherwise; the
  // two conditions exclude each other, so it appears at most once.
  if (!md.scopes.empty() && error == "insufficient_scope") out += cat("scope=\"", scopeList(md), "\", ");
  out += cat("resource_metadata=\"", md.url, "\"");
  if (!md.scopes.empty() && error != "insufficient_scope") out += cat(", scope=\"", scopeList(md), "\"");
  return out;
}

}  // namespace

// With neither mark present the search gives npos, and substr keeps the whole target.
std::string_view targetPath(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

std::optional<Reply> metadataReply(boost::beast::http::verb method, std::string_view path,
                                   const ResourceMetadata& md) {
  bool listed = false;
  for (const auto& p : md.paths) listed = listed || p == path;
  if (!listed) return std::nullopt;
  // The path is matched first, so 405 is given for listed paths alone; HEAD gets it too.
  if (method != boost::beast::http::verb::get) return Reply{405, "Method Not Allowed", {{"Allow", "GET"}}};
  return Reply{200, md.body, {}, false, true};
}

Reply refusalReply(AuthVerdict::Kind kind, const ResourceMetadata& md) {
  using Kind = AuthVerdict::Kind;
  switch (kind) {
    case Kind::InsufficientScope:
      return Reply{
          403, "Forbidden: insufficient scope", {{"WWW-Authenticate", challenge("insufficient_scope", md)}}};
    case Kind::Unavailable:
      // No challenge here: the token was not judged, so the client is told to retry rather than to
      // fetch another.
      return Reply{503, "Service Unavailable: access tokens cannot be checked yet", {{"Retry-After", "5"}}};
    case Kind::InvalidToken:
      return Reply{401, "Unauthorized", {{"WWW-Authenticate", challenge("invalid_token", md)}}};
    case Kind::NoToken:
    case Kind::Admitted: break;
  }
  // The empty error leaves out error=, so a request without a token learns just where to look and
  // which scopes to ask for.
  return Reply{401, "Unauthorized", {{"WWW-Authenticate", challenge({}, md)}}};
}

Refusal::Reason refusalReason(AuthVerdict::Kind kind) {
  using Kind = AuthVerdict::Kind;
  switch (kind) {
    case Kind::InvalidToken: return Refusal::Reason::InvalidToken;
    case Kind::InsufficientScope: return Refusal::Reason::InsufficientScope;
    case Kind::Unavailable: return Refusal::Reason::AuthUnavailable;
    case Kind::NoToken:
    case Kind::Admitted: break;
  }
  return Refusal::Reason::MissingToken;
}

}  // namespace kestrova::mcp::http
