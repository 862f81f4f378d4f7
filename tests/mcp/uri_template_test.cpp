#include "mcp/uri_template.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kestrova::mcp {
namespace {

TEST(UriTemplate, MatchesExpansionsOnly) {
  struct Case {
    const char* tmpl;
    std::string uri;
    bool matches;
  };
  const Case cases[] = {
      {"ov://datablocks/{block}", "ov://datablocks/OkDO.RiassAllCalls", true},
      {"ov://datablocks/{block}", "ov://datablocks/", true},
      {"ov://datablocks/{block}", "ov://datablocks/a/b", false},
      {"ov://datablocks/{block}", "ov://datablocks/%41%2f,~", true},
      {"ov://datablocks/{block}", "ov://datablocks/%4", false},
      {"ov://datablocks/{block}", "ov://datablock/x", false},
      {"test://{a}/{b}", "test://x/y", true},
      {"test://{a}/{b}", "test://x", false},
      {"test://{+path}", "test://x", false},
      // The value holds the literal that follows it: the first place where
      // that literal shows is not where the value ends.
      {"x{a}x", "xxx", true},
      {"files/{name}.json", "files/a.b.json", true},
      {"files/{name}.json", "files/a.json.bak", false},
      {"{a}-{b}-end", "1-2-3-end", true},
      // Two expressions in a row share the run between them.
      {"{a}{b}", "xy", true},
      {"{a}{b}/", "xy/", true},
      {"{a}{b}/", "x/y", false},
      {"{a", "{a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchUriTemplate(c.tmpl, c.uri), c.matches) << c.tmpl << " " << c.uri;
}

// A URI is client input: a long one that does not match must not cost time
// quadratic in its length, which trying every cut naively would.
TEST(UriTemplate, LongUriIsMatchedInLinearTime) {
  const std::string uri(1 << 20, 'a');
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(matchUriTemplate("{a}{b}{c}x", uri));
  EXPECT_TRUE(matchUriTemplate("{a}{b}{c}", uri));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kestrova::mcp
