#pragma once

// Finding the end of a run of bytes that JSON text carries unchanged. Reading
// a string token and writing one ask the same question of every byte, with
// two sets of answers.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/byte_scan.hpp"

namespace kestrova::json {

enum class Run {
  // The plain part of a string token as read: it ends at '"', '\\' or a
  // control byte.
  Token,
  // A string's bytes as appendString writes them: it also stops at '<', '>',
  // '&' (escaped for HTML) and at every byte from 0x80 (UTF-8 is checked).
  Written,
};

// The bytes that end a run of kind R.
template <Run R>
using RunStops = std::conditional_t<R == Run::Token, base::StopBytes<true, false, '"', '\\'>,
                                    base::StopBytes<true, true, '"', '\\', '<', '>', '&'>>;

// Whether byte `c` ends a run of kind R.
template <Run R>
constexpr bool endsRun(unsigned char c) {
  return RunStops<R>::contains(c);
}

// The high bit of each of the eight bytes of `w` (in memory order) that ends
// a run of kind R; zero when none does. Only the lowest flag is to be
// trusted (base::StopBytes::inWord).
template <Run R>
inline uint64_t wordStops(uint64_t w) {
  return RunStops<R>::inWord(w);
}

// The index of the first byte at or after i that ends a run of kind R; n
// when there is none.
template <Run R>
inline size_t runEnd(const char* s, size_t i, size_t n) {
  return RunStops<R>::find(s, i, n);
}

}  // namespace kestrova::json
