#include "mcp/types.hpp"

#include <gtest/gtest.h>

namespace kestrova::mcp {
namespace {

// Call logging reports counted sizes; they must match the encoded text byte
// for byte, whatever the content holds.
TEST(ContentJsonSize, MatchesTheEncodedText) {
  const std::string awkward = "<a href=\"x\">\\ \xe2\x80\xa8 \xff\n\t\x01 \xc3\xa9";
  const std::optional<std::vector<Content>> contents[] = {
      std::nullopt,
      std::vector<Content>{},
      std::vector<Content>{{"text", "ab"}},
      std::vector<Content>{{"text", awkward}, {"text", ""}, {"image", std::string(100, 'x')}},
  };
  for (const auto& c : contents)
    EXPECT_EQ(contentListJsonSize(c), contentListJson(c).size()) << contentListJson(c);
  EXPECT_EQ(contentListJsonSize(std::vector<Content>{{"text", "ab"}}), 29u);

  const std::optional<std::vector<ResourceContents>> resources[] = {
      std::nullopt,
      std::vector<ResourceContents>{},
      std::vector<ResourceContents>{{"ov://x", "", "ab"}},
      std::vector<ResourceContents>{{"ov://<x>", "text/markdown", awkward}, {"ov://y", "", ""}},
  };
  for (const auto& r : resources)
    EXPECT_EQ(resourceContentsJsonSize(r), resourceContentsJson(r).size()) << resourceContentsJson(r);
}

}  // namespace
}  // namespace kestrova::mcp
