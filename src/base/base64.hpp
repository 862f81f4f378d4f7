#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::base {

// Encodes bytes as standard base64 (RFC 4648 alphabet), '=' padding the
// last group to four characters.
std::string encodeBase64(std::string_view in);

// Decodes standard base64 (RFC 4648 alphabet, padding required to a whole
// group); nullopt for any other byte or a wrong length.
std::optional<std::string> decodeBase64(std::string_view in);

}  // namespace kestrova::base
