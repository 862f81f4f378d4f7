#include "ov/envelope.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "json/row_decoder.hpp"

using namespace kestrova;
using json::RowList;

namespace {

TEST(Envelope, ErrorEnvelopeHasEveryMemberInOrder) {
  EXPECT_EQ(ov::toJSON(ov::errorEnvelope<ov::OvStatsResponse>("unexpected HTTP status 401", 37)),
            R"j({"Result":{"Status":"Error encountered","Description":"unexpected HTTP status 401",)j"
            R"j("Time elapsed (ms)":37,"OV Version":""},"Blocks":{}})j");
  EXPECT_EQ(
      ov::toJSON(ov::OvStatsResponse{}),
      R"j({"Result":{"Status":"","Description":"","Time elapsed (ms)":0,"OV Version":""},"Blocks":{}})j");
}

TEST(Envelope, BlocksSortedNullsKeptStringsHtmlSafe) {
  ov::OvStatsResponse r;
  r.Result = {"OK", "a<b", -5, "19.1 & up"};
  r.Blocks.emplace("Z", RowList::fromRows({RowList::RowMap{{"b", "1"}, {"a", "<b>"}}, std::nullopt}));
  r.Blocks.emplace("A", RowList());
  r.Blocks.emplace("N", RowList::null());
  // Lowercase "a" sorts after "Z" in byte order. The valid U+2029 is escaped, while the invalid
  // byte 0xFF becomes U+FFFD.
  r.Blocks.emplace("a", RowList::fromRows({RowList::RowMap{{"k", "\xe2\x80\xa9\xff"}}}));
  EXPECT_EQ(
      ov::toJSON(r),
      R"j({"Result":{"Status":"OK","Description":"a\u003cb","Time elapsed (ms)":-5,)j"
      R"j("OV Version":"19.1 \u0026 up"},)j"
      R"j("Blocks":{"A":[],"N":null,"Z":[{"a":"\u003cb\u003e","b":"1"},null],"a":[{"k":"\u2029\ufffd"}]}})j");
}

// Written as the last use of its answer, an envelope reads the same as
// written plainly, though pages of the answer text go back to the system
// on the way: blocks lie in the text in another order than they are
// written, so each may release only its own stretch. Rows of empty or
// escaped cells only (no cell in the text itself) and null rows sit among
// the others, at the start of a block too.
TEST(Envelope, WrittenReleasingItsAnswerReadsTheSame) {
  std::string text =
      R"j({"result":{"Status":"OK","Description":"d","Time elapsed (ms)":1,"OV Version":"v"})j";
  for (const char* block : {"Z", "M", "A"}) {
    text += ",\"";
    text += block;
    text += "\":[";
    text += R"j({"e":""},null,{"u":"a\u00e9"})j";
    // About 9 MB a block: each passes the step at which pages are released.
    for (int r = 0; r < 120000; ++r) {
      text += ",{\"k\":\"";
      text += block;
      text += std::to_string(r);
      text += r % 1000 == 7 ? "\",\"esc\":\"<\\n>\",\"a\":\"" : "\",\"a\":\"";
      text += std::string(40, 'x');
      text += r % 500 == 0 ? "\"},null,{\"e\":\"\"}" : "\"}";
    }
    text += "]";
  }
  text += "}";
  json::RowDecoder d(std::move(text));
  auto resp = ov::decodeStatsAnswer(d);
  ASSERT_TRUE(resp) << resp.error().message;
  const std::string plain = ov::toJSON(*resp);
  const std::string released = ov::toJSONReleasing(*resp, ov::jsonSizeHint(*resp));
  // Tens of megabytes: the place they part says enough.
  const size_t apart =
      std::mismatch(plain.begin(), plain.end(), released.begin(), released.end()).first - plain.begin();
  EXPECT_EQ(released.size(), plain.size());
  EXPECT_EQ(apart, plain.size()) << "first difference at byte " << apart;
}

TEST(Envelope, QueueDirectoryForm) {
  EXPECT_EQ(ov::queuesToJSON({}), "[]");
  // An empty vector must give [], nullopt must give null.
  std::vector<ov::queueGroup> groups{{"Sales & <Co>", std::vector<std::string>{"100", "101"}},
                                     {"Empty list", std::vector<std::string>{}},
                                     {"", std::nullopt}};
  EXPECT_EQ(ov::queuesToJSON(groups), R"j([{"name":"Sales \u0026 \u003cCo\u003e","queues":["100","101"]},)j"
                                      R"j({"name":"Empty list","queues":[]},{"name":"","queues":null}])j");
}

}  // namespace
