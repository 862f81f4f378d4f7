#include "mcp/types.hpp"

#include <gtest/gtest.h>

#include "mcp/jsonrpc.hpp"

namespace kestrova::mcp {
namespace {

// Observers get the content list's size as a by-product of encoding the
// result; it must match the list's own JSON byte for byte, whatever the
// content holds, and a missing list counts as null.
TEST(ResultJson, ReportsTheContentListSize) {
  const std::string awkward = "<a href=\"x\">\\ \xe2\x80\xa8 \xff\n\t\x01 \xc3\xa9";
  const std::optional<std::vector<Content>> contents[] = {
      std::nullopt,
      std::vector<Content>{},
      std::vector<Content>{{"text", "ab"}},
      std::vector<Content>{{"text", awkward}, {"text", ""}, {"image", std::string(100, 'x')}},
  };
  for (const auto& c : contents)
    for (bool isError : {false, true}) {
      auto [json, size, resultSize] = encodeCallToolResult(CallToolResult{c, isError});
      EXPECT_EQ(size, contentListJson(c).size()) << json;
      EXPECT_EQ(resultSize, json.size()) << json;
      EXPECT_EQ(json.find(c ? contentListJson(c) : "[]"), std::string_view(R"({"content":)").size()) << json;
      // Written into its answer, the result is the same text in the same place.
      auto answer = encodeCallToolResult(CallToolResult{c, isError}, R"("id-7")");
      EXPECT_EQ(answer.json, encodeResult(R"("id-7")", json));
      EXPECT_EQ(answer.listSize, size);
      EXPECT_EQ(answer.resultSize, json.size());
    }
  EXPECT_EQ(encodeCallToolResult(textResult("ab")).listSize, 29u);

  const std::optional<std::vector<ResourceContents>> resources[] = {
      std::nullopt,
      std::vector<ResourceContents>{},
      std::vector<ResourceContents>{{"ov://x", "", "ab"}},
      std::vector<ResourceContents>{{"ov://<x>", "text/markdown", awkward}, {"ov://y", "", ""}},
  };
  for (const auto& r : resources) {
    auto [json, size, resultSize] = encodeReadResourceResult(ReadResourceResult{r});
    EXPECT_EQ(size, resourceContentsJson(r).size()) << json;
    EXPECT_EQ(resultSize, json.size()) << json;
    auto answer = encodeReadResourceResult(ReadResourceResult{r}, "12");
    EXPECT_EQ(answer.json, encodeResult("12", json));
    EXPECT_EQ(answer.resultSize, json.size());
    EXPECT_EQ(json.find(r ? resourceContentsJson(r) : "[]"), std::string_view(R"({"contents":)").size())
        << json;
  }
}

// A lasting text is written as the same JSON as the text itself, and its
// kept form belongs to exactly that text: another view into the same bytes
// (a prefix) gets its own.
TEST(ResultJson, LastingTextsAreWrittenAsTheirText) {
  static const std::string doc = "# Doc\n\"quoted\" <b>\xe2\x80\xa8\ttab";
  const std::string_view prefix = std::string_view(doc).substr(0, 5);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(callToolResultJson(CallToolResult{std::vector<Content>{{"text", "", doc}}}),
              callToolResultJson(textResult(doc)));
    EXPECT_EQ(callToolResultJson(CallToolResult{std::vector<Content>{{"text", "", prefix}}}),
              callToolResultJson(textResult(std::string(prefix))));
    EXPECT_EQ(
        readResourceResultJson(ReadResourceResult{std::vector<ResourceContents>{{"ov://d", "", "", doc}}}),
        readResourceResultJson(ReadResourceResult{std::vector<ResourceContents>{{"ov://d", "", doc}}}));
  }
}

}  // namespace
}  // namespace kestrova::mcp
