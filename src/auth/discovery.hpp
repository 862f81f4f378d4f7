#pragma once

// Finding the issuer's keys from its URL: the authorization server metadata
// (RFC 8414) or, failing that, the OpenID configuration, then its jwks_uri.

#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace kestrova::auth {

// The metadata documents to try, in order. For an issuer with a path the
// RFC 8414 well-known part goes between the host and the path
// (https://as/.well-known/oauth-authorization-server/tenant); OpenID puts it
// after the path (https://as/tenant/.well-known/openid-configuration).
std::vector<std::string> metadataUrls(std::string_view issuer);

// Whether a key document may be fetched from `url`: https only, except that
// when the issuer itself is http on a loopback address, http on loopback is
// allowed too (an authorization server on the same machine, as in tests).
base::Expected<void, std::string> checkFetchable(std::string_view url, std::string_view issuer);

// The jwks_uri of a metadata document, whose "issuer" must be `issuer`
// exactly.
base::Expected<std::string, std::string> jwksUriOf(std::string_view metadata, std::string_view issuer);

}  // namespace kestrova::auth
