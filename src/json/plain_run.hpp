#pragma once

// Finding the end of a run of bytes that JSON text carries unchanged. Reading
// a string token and writing one ask the same question of every byte, with
// two sets of answers; large answers and long Markdown texts make this scan
// most of the cost of both, so it runs sixteen bytes at a time where it can.

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kestrova::json {

enum class Run {
  // The plain part of a string token as read: it ends at '"', '\\' or a
  // control byte.
  Token,
  // A string's bytes as appendString writes them: it also stops at '<', '>',
  // '&' (escaped for HTML) and at every byte from 0x80 (UTF-8 is checked).
  Written,
};

// Whether byte `c` ends a run of kind R.
template <Run R>
constexpr bool endsRun(unsigned char c) {
  if (c < 0x20 || c == '"' || c == '\\') return true;
  if constexpr (R == Run::Written) return c == '<' || c == '>' || c == '&' || c >= 0x80;
  return false;
}

namespace detail {

template <Run R>
struct RunTable {
  bool stop[256];
  constexpr RunTable() : stop() {
    for (int c = 0; c < 256; ++c) stop[c] = endsRun<R>(static_cast<unsigned char>(c));
  }
};
template <Run R>
inline constexpr RunTable<R> runTable{};

}  // namespace detail

// The high bit of each of the eight bytes of `w` (in memory order) that ends
// a run of kind R; zero when none does. A byte above the first such one may
// be flagged falsely (a borrow runs upward only), so only the lowest flag is
// to be trusted.
template <Run R>
inline uint64_t wordStops(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto zeroByte = [](uint64_t x) { return (x - ones) & ~x; };
  uint64_t hit = (w - ones * 0x20) | zeroByte(w ^ (ones * '"')) | zeroByte(w ^ (ones * '\\'));
  if constexpr (R == Run::Written) {
    hit |= zeroByte(w ^ (ones * '<')) | zeroByte(w ^ (ones * '>')) | zeroByte(w ^ (ones * '&'));
    return ((hit & ~w) | w) & highs;
  }
  return hit & ~w & highs;
}

// The index of the first byte at or after i that ends a run of kind R; n
// when there is none.
template <Run R>
inline size_t runEnd(const char* s, size_t i, size_t n) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if constexpr (R == Run::Written) {
      // A signed comparison: bytes from 0x80 on are negative, so one test
      // finds both control bytes and non-ASCII ones.
      hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    } else {
      // Unsigned: a byte is a control byte when the minimum with 0x1f is itself.
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v));
    }
    if (int mask = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  // Cells and keys are mostly shorter than sixteen bytes: a word at a time.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (uint64_t hit = wordStops<R>(w)) return i + static_cast<size_t>(__builtin_ctzll(hit) >> 3);
  }
  while (i < n && !detail::runTable<R>.stop[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace kestrova::json
