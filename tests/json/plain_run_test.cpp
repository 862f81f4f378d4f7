#include "json/plain_run.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

using kestrova::json::Run;
using kestrova::json::runEnd;

namespace {

// The byte sets as the reader and the writer defined them before they shared
// one classifier.
bool endsToken(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }
bool endsWritten(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

// Every byte value at every offset of a text long enough for the sixteen-byte
// blocks, the eight-byte words and the byte-wise tail, once alone in plain
// filler and once followed by another stopping byte (a borrow in the word
// scan must not move the answer).
template <Run R>
void checkAllBytes(bool (*ends)(unsigned char)) {
  constexpr size_t len = 40;
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < len; ++at) {
      for (bool stopAfter : {false, true}) {
        std::string s(len, 'a');
        s[at] = static_cast<char>(b);
        if (stopAfter && at + 1 < len) s[at + 1] = '"';
        size_t want = ends(static_cast<unsigned char>(b)) ? at : (stopAfter && at + 1 < len ? at + 1 : len);
        ASSERT_EQ(runEnd<R>(s.data(), 0, len), want) << "byte " << b << " at " << at;
        // Starting past the byte never sees it.
        if (!stopAfter) {
          ASSERT_EQ(runEnd<R>(s.data(), at + 1, len), len) << "byte " << b << " at " << at;
        }
      }
    }
    // The word step alone, as the row writer uses it.
    for (size_t at = 0; at < 8; ++at) {
      char word[8] = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'};
      word[at] = static_cast<char>(b);
      uint64_t w;
      std::memcpy(&w, word, 8);
      uint64_t hit = kestrova::json::wordStops<R>(w);
      if (ends(static_cast<unsigned char>(b)))
        ASSERT_EQ(static_cast<size_t>(__builtin_ctzll(hit) >> 3), at) << "byte " << b << " at " << at;
      else
        ASSERT_EQ(hit, 0u) << "byte " << b << " at " << at;
    }
    ASSERT_EQ(kestrova::json::endsRun<R>(static_cast<unsigned char>(b)), ends(static_cast<unsigned char>(b)))
        << "byte " << b;
  }
}

}  // namespace

TEST(PlainRun, TokenAgreesOnEveryByte) { checkAllBytes<Run::Token>(endsToken); }

TEST(PlainRun, WrittenAgreesOnEveryByte) { checkAllBytes<Run::Written>(endsWritten); }

// A non-ASCII byte ends a written run but not a token's: the reader's
// sixteen-byte test must compare without sign.
TEST(PlainRun, HighBytesBeforeAStop) {
  std::string s(20, static_cast<char>(0xC3));
  s[18] = '\x01';
  EXPECT_EQ(runEnd<Run::Token>(s.data(), 0, s.size()), 18u);
  EXPECT_EQ(runEnd<Run::Written>(s.data(), 0, s.size()), 0u);
}
