#include "ov/envelope.hpp"

#include <gtest/gtest.h>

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
  r.Blocks.emplace("a", RowList::fromRows({RowList::RowMap{{"k", "\xe2\x80\xa9\xff"}}}));
  EXPECT_EQ(
      ov::toJSON(r),
      R"j({"Result":{"Status":"OK","Description":"a\u003cb","Time elapsed (ms)":-5,)j"
      R"j("OV Version":"19.1 \u0026 up"},)j"
      R"j("Blocks":{"A":[],"N":null,"Z":[{"a":"\u003cb\u003e","b":"1"},null],"a":[{"k":"\u2029\ufffd"}]}})j");
}

TEST(Envelope, QueueDirectoryForm) {
  EXPECT_EQ(ov::queuesToJSON({}), "[]");
  std::vector<ov::queueGroup> groups{{"Sales & <Co>", std::vector<std::string>{"100", "101"}},
                                     {"Empty list", std::vector<std::string>{}},
                                     {"", std::nullopt}};
  EXPECT_EQ(ov::queuesToJSON(groups), R"j([{"name":"Sales \u0026 \u003cCo\u003e","queues":["100","101"]},)j"
                                      R"j({"name":"Empty list","queues":[]},{"name":"","queues":null}])j");
}

}  // namespace
