#pragma once

// What an OAuth resource server answers besides its MCP endpoint: the
// protected resource metadata document, and the refusals of a request whose
// access token does not admit it, with the challenge that tells a client
// where to find the authorization server and which scopes to ask for.

#include <boost/beast/http/verb.hpp>
#include <optional>
#include <string_view>

#include "mcp/http/access.hpp"
#include "mcp/http/authenticator.hpp"
#include "mcp/http/routing.hpp"

namespace kestrova::mcp::http {

// The path of a request target, without its query: a token put in the
// query is never looked at, and a query does not hide the metadata path.
std::string_view targetPath(std::string_view target);

// The answer to a request for one of the metadata paths (the document to a
// GET, 405 to anything else); nullopt for any other path.
std::optional<Reply> metadataReply(boost::beast::http::verb method, std::string_view path,
                                   const ResourceMetadata& md);

// The answer to a request the verdict does not admit: 401 and 403 with
// their "WWW-Authenticate: Bearer" challenge, 503 with Retry-After.
Reply refusalReply(AuthVerdict::Kind kind, const ResourceMetadata& md);

// What a refusal of this kind counts as.
Refusal::Reason refusalReason(AuthVerdict::Kind kind);

}  // namespace kestrova::mcp::http
