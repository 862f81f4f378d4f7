#pragma once

// The unpadded URL-safe base64 of JOSE (RFC 7515, section 2).

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::auth {

std::string encodeBase64Url(std::string_view in);

// Only the canonical form is accepted: the URL-safe alphabet, no padding, no
// white space, and the unused low bits of the last character zero. A second
// spelling of the same bytes would let one token be sent in many forms, each
// missing the cache of checked tokens.
std::optional<std::string> decodeBase64Url(std::string_view in);

}  // namespace kestrova::auth
