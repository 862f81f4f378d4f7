#pragma once

#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace kestrova::mcp {

// Checks RFC 6570 syntax; the error names what is wrong.
base::Expected<void> validateUriTemplate(std::string_view tmpl);

// Whether `uri` is an expansion of `tmpl`. Literal text must match exactly;
// a simple expression ({var}) matches zero or more unreserved characters,
// commas and percent escapes. Expressions with operators match nothing.
bool matchUriTemplate(std::string_view tmpl, std::string_view uri);

}  // namespace kestrova::mcp
