#include <gtest/gtest.h>

#include <string>

#include "json/writer.hpp"

using kestrova::json::appendString;
using kestrova::json::quotedSize;

// appendString skips plain text sixteen bytes at a time; every special byte
// must be caught wherever it falls in or across those blocks, and quotedSize
// must count exactly what appendString writes.
TEST(JsonEscape, SpecialsAtEveryOffset) {
  struct Case {
    std::string in, out;
  } specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\xff", "\\ufffd"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\x7f", "\x7f"},
      {"\t", "\\t"},
      {"\xe2\x80", "\\ufffd\\ufffd"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& k : specials) {
    for (size_t at = 0; at <= 33; ++at) {
      std::string plain(40, 'a');
      std::string in = plain.substr(0, at) + k.in + plain.substr(at);
      std::string out;
      appendString(out, in);
      EXPECT_EQ(out, "\"" + plain.substr(0, at) + k.out + plain.substr(at) + "\"") << "offset " << at;
      EXPECT_EQ(quotedSize(in), out.size()) << "offset " << at;
    }
  }
}

// A string given up as it is written comes out as appendString writes it,
// wherever its pieces end: inside a UTF-8 sequence, an invalid one or an
// escape, and with pieces shorter than a sequence.
TEST(JsonEscape, AStringGivenUpReadsTheSame) {
  const std::string awkward[] = {
      "\xc3\xa9",
      "\xe2\x80\xa8",
      "\xf0\x9f\x98\x80",
      "\xe2\x80",
      "\x80\x80\x80\x80\x80",
      "\xf0\x9f\x98\x80\x80",
      "\"<&\\",
      "\xff\xfe",
      "\xe2\x82\xac\x80z",
  };
  for (const std::string& k : awkward) {
    for (size_t piece : {1, 2, 3, 5, 7, 16}) {
      for (size_t at = 0; at < 12; ++at) {
        const std::string in = std::string(at, 'a') + k + "b" + k + std::string(9, 'c');
        std::string expected, out = "x", given = in;
        appendString(expected, in);
        kestrova::json::appendStringReleasing(out, given, piece);
        EXPECT_EQ(out, "x" + expected) << "piece " << piece << " offset " << at;
        EXPECT_TRUE(given.empty());
      }
    }
  }
  // Large enough to hand pages back on the way.
  std::string big;
  while (big.size() < (size_t{20} << 20)) big += "row \"José\" <b>&</b>\t\xe2\x80\xa8 \xff";
  std::string expected, out;
  appendString(expected, big);
  kestrova::json::appendStringReleasing(out, big);
  EXPECT_TRUE(out == expected);
  EXPECT_TRUE(big.empty());
}
