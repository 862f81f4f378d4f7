#pragma once

// What a handler answers with when it has a result.

#include <string>
#include <string_view>
#include <vector>

#include "model/content.hpp"

namespace kestrova::model {

struct CallToolResult {
  std::vector<Content> content;
  bool isError = false;
  // An error result that refuses the call for who is asking (an access
  // policy), rather than for what was asked. Never sent: it is for the
  // observers, which record and count refusals apart.
  bool refused = false;
  // The text was cut to a size bound and says so itself; never sent either.
  bool truncated = false;
};

struct ReadResourceResult {
  std::vector<ResourceContents> contents;
};

// One text item.
CallToolResult textResult(std::string text, bool isError = false);
// One text item that lives as long as the program (see Content).
CallToolResult lastingTextResult(std::string_view text);

}  // namespace kestrova::model
