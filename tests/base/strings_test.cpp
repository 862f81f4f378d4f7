#include "base/strings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kestrova::base::clipForLog;
using kestrova::base::trimBlanks;
using kestrova::base::trimWhiteSpace;

// Blanks are spaces and tabs only; white space also takes line ends, vertical
// tabs and form feeds. Inner bytes stay either way.
TEST(Strings, TrimBlanksAndTrimWhiteSpace) {
  struct Case {
    std::string_view in, blanks, white;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t ", "", ""},
      {"a", "a", "a"},
      {" \ta b\t ", "a b", "a b"},
      {"\r\n x \n", "\r\n x \n", "x"},
      {"\v\f x\ty \f\v", "\v\f x\ty \f\v", "x\ty"},
      {"\t\nx\n\t", "\nx\n", "x"},
      {"\x1c\x85x\xa0", "\x1c\x85x\xa0", "\x1c\x85x\xa0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimBlanks(c.in), c.blanks) << testing::PrintToString(c.in);
    EXPECT_EQ(trimWhiteSpace(c.in), c.white) << testing::PrintToString(c.in);
  }
}

TEST(ClipForLog, KeepsShortValuesAndClipsLongOnesOnACharacterBoundary) {
  EXPECT_EQ(clipForLog("abc", 3), "abc");
  EXPECT_EQ(clipForLog("", 0), "");
  EXPECT_EQ(clipForLog("abcdef", 4), "abcd\u2026 (2 more bytes)");
  // "é" is two bytes: a cut between them keeps neither.
  EXPECT_EQ(clipForLog("ab\xC3\xA9z", 3), "ab\u2026 (3 more bytes)");
  // Bytes that are not UTF-8 are cut where the limit falls.
  EXPECT_EQ(clipForLog(std::string("\x80\x80\x80\x80\x80", 5), 2), "\x80\x80\u2026 (3 more bytes)");

  std::string big(5 << 20, 'x');
  std::string shown = clipForLog(big);
  EXPECT_EQ(shown.size(), 64u * 1024 + std::string("\u2026 (5177344 more bytes)").size());
  EXPECT_TRUE(shown.ends_with("\u2026 (5177344 more bytes)"));
}

}  // namespace
