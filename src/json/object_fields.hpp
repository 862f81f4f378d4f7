#pragma once

// Small objects (an answer's envelope, its result block) read member by
// member: the spans of their values, the field each name selects, and the
// decoders of the few value kinds such fields hold.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace kestrova::json {

// Finds the member that a field named `name` takes its value from: the last
// member with exactly that name, else the last whose name matches it without
// regard to ASCII letter case. The object's members are given as spans.
struct MemberSpan {
  std::string key;
  size_t begin = 0, end = 0;  // the value's bytes in the source
};
const MemberSpan* findField(const std::vector<MemberSpan>& members, std::string_view name);

// Reads the value spans of an object's members (null gives none). Fails with
// the reader's syntax error, or with "expected an object or null, got <kind>".
base::Expected<std::vector<MemberSpan>> objectMembers(std::string_view src);

// Field decoders for small objects read with objectMembers: a string (or
// null, giving ""), and an integer within the signed 64-bit range (or null,
// giving 0). Errors name the field: `field "<name>": expected ...`.
base::Expected<std::string> decodeStringField(std::string_view src, const MemberSpan& m,
                                              std::string_view name);
base::Expected<int64_t> decodeInt64Field(std::string_view src, const MemberSpan& m, std::string_view name);

}  // namespace kestrova::json
