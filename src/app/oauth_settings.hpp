#pragma once

// The settings that make the HTTP server an OAuth resource server, read from
// KESTROVA_PUBLIC_URL and KESTROVA_OAUTH_…, and what the transport is handed
// of them: the metadata document, where it is served, and the challenge's
// values.

#include <string>
#include <vector>

#include "app/settings.hpp"
#include "base/expected.hpp"
#include "mcp/http/access.hpp"

namespace kestrova::app {

struct OAuthSettings {
  // The MCP endpoint's URL as clients reach it: the resource identifier.
  std::string publicUrl;
  // The authorization server's issuer identifier; empty: OAuth is off and
  // the other values are not used.
  std::string issuer;
  std::string audience;             // defaults to publicUrl
  std::vector<std::string> scopes;  // every request must hold each of them
  std::string userClaim = "sub";
  std::string groupsClaim = "groups";

  bool enabled() const { return !issuer.empty(); }
};

// Blank values count as unset, as in an unedited settings file. An issuer
// needs the public URL, and excludes KESTROVA_HTTP_TOKEN; both must be
// absolute http or https URLs; a scope may not hold a quote, a backslash or
// a control character. Any of these failing is an error naming the variable.
base::Expected<OAuthSettings> oauthFromEnvironment(const Environment& env = processEnvironment);

// The protected resource metadata the transport serves and points its
// challenges to, for settings that are enabled().
mcp::http::ResourceMetadata resourceMetadataFor(const OAuthSettings& s);

}  // namespace kestrova::app
