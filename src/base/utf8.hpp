#pragma once

#include <cstddef>

namespace kestrova::base {

// Decodes the UTF-8 sequence at p (at most `avail` bytes) into r and returns
// its length, or 0 when the bytes are not valid UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included).
inline size_t decodeUtf8(const unsigned char* p, size_t avail, char32_t& r) {
  unsigned char c = p[0];
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    r = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    r = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    r = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (n > avail) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    r = (r << 6) | (p[k] & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

}  // namespace kestrova::base
