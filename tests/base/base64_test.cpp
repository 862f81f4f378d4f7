#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kestrova::base::decodeBase64;
using kestrova::base::encodeBase64;

// The RFC 4648 test vectors cover every length modulo 3 (no padding, "==",
// "="); the others put the alphabet's last two characters and the bytes 0x00
// and 0xff at each position of a group.
TEST(Base64, KnownVectorsBothWays) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string(1, '\0'), "AA=="},
      {std::string("\0\0", 2), "AAA="},
      {std::string("\0\0\0", 3), "AAAA"},
      {"\xff", "/w=="},
      {"\xfb\xff", "+/8="},
      {"\xff\xfe\xfd", "//79"},
      {"ops:pa:ss", "b3BzOnBhOnNz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeBase64(c.bytes), c.text) << c.text;
    EXPECT_EQ(decodeBase64(c.text), c.bytes) << c.text;
  }
}

// Every byte value, in texts of every length modulo 3, comes back as it went.
TEST(Base64, EveryByteRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (size_t cut : {0, 1, 2, 3, 4, 5}) {
    const std::string bytes = all.substr(cut);
    const std::string text = encodeBase64(bytes);
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(decodeBase64(text), bytes) << "without the first " << cut << " bytes";
  }
}

TEST(Base64, DecodingRefusesWhatIsNotWholeGroupsOfTheAlphabet) {
  for (const char* text : {"Zg=", "Zm9vY", "Zg=a", "Z===", "=AAA", "Zm-v", "Zm9\nYmFy", "Zm9_"})
    EXPECT_EQ(decodeBase64(text), std::nullopt) << text;
}

}  // namespace
