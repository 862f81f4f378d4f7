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
