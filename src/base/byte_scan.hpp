#pragma once

// Finding the first byte of a small set in a text. Reading and writing JSON
// strings and escaping the compact report form ask this of every byte of
// answers that run to tens of megabytes, where it is most of their cost; so
// it runs sixteen bytes at a time where the processor has the instructions,
// then eight at a time, and byte by byte only for the last few.

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kestrova::base {

namespace detail {

// Set::contains for every byte, for the scan's last few bytes.
template <class Set>
struct StopTable {
  bool in[256];
  constexpr StopTable() : in() {
    for (int c = 0; c < 256; ++c) in[c] = Set::contains(static_cast<unsigned char>(c));
  }
};
template <class Set>
inline constexpr StopTable<Set> stopTable{};

}  // namespace detail

// A set of bytes a scan stops at: the control bytes (below 0x20) when
// `Controls`, every byte from 0x80 when `High`, and the bytes `Named`.
template <bool Controls, bool High, unsigned char... Named>
struct StopBytes {
  // The high bytes are tested last: GCC keeps the order, and the JSON row
  // writer's byte-by-byte check of short cells is fastest this way (it ran a
  // fifth slower in envelope_bench's BM_ReportWrite with that test second).
  static constexpr bool contains(unsigned char c) {
    return (Controls && c < 0x20) || ((c == Named) || ...) || (High && c >= 0x80);
  }

  // The high bit of each of the eight bytes of `w` (in memory order) that is
  // in the set; zero when none is. A byte above the first such one may be
  // flagged falsely (a borrow runs upward only), so only the lowest flag is
  // to be trusted.
  static uint64_t inWord(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto zeroByte = [](uint64_t x) { return (x - ones) & ~x; };
    uint64_t hit = (uint64_t{0} | ... | zeroByte(w ^ (ones * Named)));
    if constexpr (Controls) hit |= w - ones * 0x20;
    if constexpr (High) return (hit | w) & highs;
    // Bytes from 0x80 on are not in the set, but the control test leaves
    // those from 0xa0 on flagged.
    return hit & ~w & highs;
  }

  // The index of the first byte at or after i that is in the set; n when
  // there is none.
  static size_t find(const char* s, size_t i, size_t n) {
#ifdef __SSE2__
    for (; i + 16 <= n; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      __m128i hit = _mm_setzero_si128();
      ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(Named))))), ...);
      if constexpr (Controls && High) {
        // A signed comparison: bytes from 0x80 on are negative, so one test
        // finds both control bytes and the high ones.
        hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
      } else if constexpr (Controls) {
        // Unsigned: a byte is a control byte when the minimum with 0x1f is itself.
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v));
      } else if constexpr (High) {
        // The mask is made of each byte's high bit.
        hit = _mm_or_si128(hit, v);
      }
      if (int mask = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    // Cells and keys are mostly shorter than sixteen bytes: a word at a time.
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (uint64_t hit = inWord(w)) return i + static_cast<size_t>(__builtin_ctzll(hit) >> 3);
    }
    while (i < n && !detail::stopTable<StopBytes>.in[static_cast<unsigned char>(s[i])]) ++i;
    return i;
  }
};

}  // namespace kestrova::base
