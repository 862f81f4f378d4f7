#include "json/text_position.hpp"

namespace kestrova::json {

TextPosition textPosition(std::string_view src, size_t offset) {
  TextPosition at;
  if (offset > src.size()) offset = src.size();
  for (size_t i = 0; i < offset; ++i) {
    const unsigned char c = static_cast<unsigned char>(src[i]);
    if (c == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      // Continuation bytes belong to the character their lead byte began.
      ++at.column;
    }
  }
  return at;
}

}  // namespace kestrova::json
