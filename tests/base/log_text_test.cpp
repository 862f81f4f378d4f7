// The escaping of log text: hostile bytes become visible escapes, ordinary
// text and valid UTF-8 come through unchanged, wherever in the text the
// byte stands (the scan runs sixteen and eight bytes at a time).

#include "base/log_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/utf8.hpp"

using namespace kestrova;

namespace {

std::string escaped(std::string_view text) {
  std::string out;
  base::appendLogText(out, text);
  return out;
}

using namespace std::string_literals;

TEST(LogText, HostileBytesBecomeVisibleEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // the forged entry of a back end's error body
      {"oops\r\n2027/01/04 01:02:03 [ses=stdio-FAKE] Tool completed in 1ms - FORGED LINE",
       R"(oops\r\n2027/01/04 01:02:03 [ses=stdio-FAKE] Tool completed in 1ms - FORGED LINE)"},
      {"{\"a\":\t1,\r\"b\":2}", R"({"a":\t1,\r"b":2})"},
      {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {"a\0b"s, R"(a\x00b)"},
      {"\x01\x07\x08\x0b\x0c\x1f\x7f", R"(\x01\x07\x08\x0b\x0c\x1f\x7f)"},
      {"\n", R"(\n)"},
      // not UTF-8: each byte that starts no valid sequence on its own
      {"\xff\xfe", R"(\xff\xfe)"},
      {"\x80x", R"(\x80x)"},
      {"caf\xc3", R"(caf\xc3)"},                    // cut at the end
      {"\xc3(", R"(\xc3()"},                        // a continuation byte missing
      {"\xe6\x97\n", R"(\xe6\x97\n)"},              // a sequence cut by a control byte
      {"\xc0\xaf", R"(\xc0\xaf)"},                  // overlong '/'
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},          // a surrogate
      {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},  // past U+10FFFF
      // valid UTF-8 that acts on viewers
      {"\xc2\x85", R"(\u0085)"},
      {"a\xc2\x9b"
       "31m",
       R"(a\u009b31m)"},
      {"\xc2\x80\xc2\x9f", R"(\u0080\u009f)"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", R"(x\u2028y\u2029)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(escaped(c.in), c.out);
  }
}

TEST(LogText, OrdinaryTextStaysAsItIs) {
  const std::string cases[] = {
      "",
      "starting HTTP MCP server on 127.0.0.1:8080",
      // JSON the call log quotes keeps its own escapes as they are
      R"([ses=s1] Tool: ov_realtime {"queues":["1"],"note":"a\nb \"q\" \\ \u00e9"})",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x98\x80 \xe2\x80\xa6 (3 more bytes)",
      "\xc2\xa0\xc2\xa1",              // the first characters past the C1 range
      "\xe2\x80\xa7\xe2\x80\xaa",      // beside the two separators
      "\xef\xbf\xbd\xf4\x8f\xbf\xbf",  // U+FFFD and U+10FFFF
      std::string(100, '~'),
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c), c);
  std::string out = "kept ";
  base::appendLogText(out, "a\tb");
  EXPECT_EQ(out, R"(kept a\tb)");
}

TEST(LogText, AByteIsFoundAtEveryPlace) {
  // Around the sixteen- and eight-byte steps of the scan and the bytes left
  // after them, behind ASCII and behind a multi-byte character alike.
  for (const std::string& lead : {"a"s, "\xc3\xa9"s}) {
    for (size_t at = 0; at < 40; ++at) {
      for (const auto& [bad, shown] : {std::pair{"\n"s, R"(\n)"s},
                                       {"\x1b"s, R"(\x1b)"s},
                                       {"\xff"s, R"(\xff)"s},
                                       {"\xc2\x85"s, R"(\u0085)"s}}) {
        std::string in, out;
        for (size_t k = 0; k < at; k += lead.size()) in += lead;
        out = in;
        in += bad + std::string(41 - at, 'z');
        out += shown + std::string(41 - at, 'z');
        ASSERT_EQ(escaped(in), out) << "at " << at;
      }
    }
  }
}

// Whatever the bytes, what comes out is valid UTF-8 with no control byte
// and none of the characters escaped above.
TEST(LogText, RandomBytesComeOutClean) {
  std::mt19937 rng(7);
  // Bytes that matter weighted up: controls, DEL, lead and continuation bytes.
  const std::string pool = "\x00\n\r\t\x1b\x7f\x80\x85\x9b\xa8\xa9\xbf\xc2\xc3\xe2\x80\xed\xf0\xf4\xff aZ\\"s;
  for (int round = 0; round < 3000; ++round) {
    std::string in(rng() % 48, ' ');
    for (char& c : in) c = rng() % 4 == 0 ? static_cast<char>(rng() % 256) : pool[rng() % pool.size()];
    const std::string out = escaped(in);
    const auto* p = reinterpret_cast<const unsigned char*>(out.data());
    for (size_t i = 0; i < out.size();) {
      char32_t r = 0;
      size_t len = base::decodeUtf8(p + i, out.size() - i, r);
      ASSERT_NE(len, 0u) << "broken UTF-8 at " << i << " of " << out;
      ASSERT_FALSE(r < 0x20 || (r >= 0x7f && r <= 0x9f) || r == 0x2028 || r == 0x2029)
          << "U+" << std::hex << static_cast<uint32_t>(r) << " in " << out;
      i += len;
    }
  }
}

}  // namespace
