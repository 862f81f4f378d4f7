#pragma once

// Where a byte offset falls in a text, as people count it: for errors that
// point into a file an operator edits by hand.

#include <cstddef>
#include <string_view>

namespace kestrova::json {

struct TextPosition {
  size_t line = 1;    // from 1; a line ends at '\n'
  size_t column = 1;  // from 1, in characters (UTF-8 sequences count once)
};

// The position of src[offset]; an offset past the end is the end.
TextPosition textPosition(std::string_view src, size_t offset);

}  // namespace kestrova::json
