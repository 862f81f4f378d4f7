/*
 * Runs decodeArgs and parseReportDate over tables of raw text and compares every outcome with a
 * written-out expectation. Each decode starts from a fresh record, and the table test checks the
 * record's fields after a failure as well as after a success, because a member of the wrong type
 * leaves its neighbours decoded while malformed JSON leaves the record empty. Larger generated
 * inputs then check the nesting limit and a long list. The date cases share no state and check
 * both which spellings are accepted and the numbers read from them.
 */
#include "ov/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kestrova::ov;
using Strings = std::vector<std::string>;

namespace {

// The expected record counts for failing cases too: it holds what should still be decoded beside
// the error, or stays empty when nothing should be.
struct ReportCase {
  const char* raw;
  const char* error;  // empty: decodes without error
  runReportInput want;
};

TEST(DecodeArgs, ReportRecord) {
  // A bad array item keeps its slot, so ["a",1,"c"] gives "a", "" and "c" and the error names item
  // 1, counted from zero. When two members are wrong, as with from 5 and query true, only the
  // first is reported. A later null clears a list that an earlier member filled.
  const ReportCase cases[] = {
      {"", "unexpected end of JSON input", {}},
      {" \n", "unexpected end of JSON input", {}},
      {"null", "", {}},
      {R"({"queues":["100","200"],"from":"f","to":"t","blocks":["A.B"],"query":"q"})",
       "",
       {{"100", "200"}, "f", "t", {"A.B"}, "q"}},
      // Keys match case-insensitively when no exact key is there.
      {R"({"QUEUES":["1"],"From":"f","tO":"t","Blocks":[],"QUERY":"q"})", "", {{"1"}, "f", "t", {}, "q"}},
      // Two members for one field: the later wins, whichever spelling it has.
      {R"({"queues":["1"],"Queues":["2"]})", "", {{"2"}, "", "", {}, ""}},
      {R"({"Queues":["2"],"queues":["1"],"from":"a","from":"b"})", "", {{"1"}, "b", "", {}, ""}},
      {R"({"queues":["1"],"queues":null})", "", {}},
      // Unknown members are ignored, whatever they hold.
      {R"({"x":1,"queue":["z"],"deep":{"a":[[{}]]},"to":"t"})", "", {{}, "", "t", {}, ""}},
      {R"({"queues":null,"from":null,"blocks":null,"query":null})", "", {}},
      {R"({"blocks":["a",null,"c"]})", "", {{}, "", "", {"a", "", "c"}, ""}},
      {R"({"from":"\u00e9\"<x>"})", "", {{}, "\xc3\xa9\"<x>", "", {}, ""}},
      // A wrong type is an error, and the members around it still decode.
      {R"({"queues":"100","from":"f","blocks":["b"]})",
       R"("queues" must be an array of strings, not a string)",
       {{}, "f", "", {"b"}, ""}},
      {R"({"blocks":["a",1,"c"],"to":"t"})",
       R"("blocks" must be an array of strings, but item 1 is a number)",
       {{}, "", "t", {"a", "", "c"}, ""}},
      {R"({"from":5,"to":"t","query":true})",
       R"("from" must be a string, not a number)",
       {{}, "", "t", {}, ""}},
      {R"({"queues":{"a":"1"}})", R"("queues" must be an array of strings, not an object)", {}},
      // Something other than an object in place of the record.
      {"[]", "arguments must be a JSON object, not an array", {}},
      {R"(["queues"])", "arguments must be a JSON object, not an array", {}},
      {R"("queues")", "arguments must be a JSON object, not a string", {}},
      {"12", "arguments must be a JSON object, not a number", {}},
      {"true", "arguments must be a JSON object, not a boolean", {}},
      // Text that is not JSON decodes nothing, not even its valid front.
      {R"({"queues":["1"],"from":)", "unexpected end of JSON input", {}},
      {R"({"queues":["1"]} x)", "invalid character 'x' after top-level value", {}},
      {R"({'queues':1})", "invalid character '\\'' looking for beginning of object key string", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    runReportInput in;
    auto r = decodeArgs(c.raw, in);
    // An empty expected error means success, so looking at the first character is enough to choose
    // the branch.
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    } else {
      // The streamed text is evaluated only when the check fails, so the error is not read from a
      // successful result.
      EXPECT_TRUE(r) << r.error().message;
    }
    // These comparisons sit outside the branch so that a failed decode is also held to its exact
    // partial result.
    EXPECT_EQ(in.Queues, c.want.Queues);
    EXPECT_EQ(in.From, c.want.From);
    EXPECT_EQ(in.To, c.want.To);
    EXPECT_EQ(in.Blocks, c.want.Blocks);
    EXPECT_EQ(in.Query, c.want.Query);
  }
}

// The number in "from" and the array in "query" would be type errors for the report record; here
// they must be skipped like unknown members. BLOCKS also shows that this record matches keys
// without regard to case.
TEST(DecodeArgs, RealtimeRecordIgnoresReportMembers) {
  realtimeInput in;
  ASSERT_TRUE(decodeArgs(R"({"queues":["1"],"BLOCKS":["RealTimeDO.RTRiassunto"],"from":5,"query":[]})", in));
  EXPECT_EQ(in.Queues, Strings{"1"});
  EXPECT_EQ(in.Blocks, Strings{"RealTimeDO.RTRiassunto"});

  // The bad member comes first, so finding "q" in Queues proves that decoding went on after the
  // error.
  realtimeInput bad;
  auto r = decodeArgs(R"({"blocks":[2],"queues":["q"]})", bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, R"("blocks" must be an array of strings, but item 0 is a number)");
  EXPECT_EQ(bad.Queues, Strings{"q"});
}

// The first input is an array in place of the record, yet the depth error must win over the "not
// an array" one. The second puts the same nesting inside a known member.
TEST(DecodeArgs, DeepNestingIsRefusedWithoutCrashing) {
  const size_t levels = 100000;
  std::string whole(levels, '[');
  whole += std::string(levels, ']');
  std::string inMember = R"({"queues":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  for (const std::string& raw : {whole, inMember}) {
    runReportInput in;
    auto r = decodeArgs(raw, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "exceeded max depth");
  }
  // Just inside the limit, an ignored member is skipped and freed cleanly.
  std::string deepButAllowed =
      R"({"x":)" + std::string(9000, '[') + std::string(9000, ']') + R"(,"from":"f"})";
  runReportInput in;
  ASSERT_TRUE(decodeArgs(deepButAllowed, in));
  EXPECT_EQ(in.From, "f");
}

TEST(DecodeArgs, LargeQueueList) {
  std::string raw = R"({"queues":[)";
  const int n = 100000;  // about 1 MB of arguments
  // Starting at 1000000 keeps every number at seven digits. Each takes nine bytes with its quotes,
  // so 900,000 bytes plus 99,999 commas and 13 bytes of wrapping give 1,000,012, just over the
  // size asserted below.
  for (int i = 0; i < n; ++i) raw += (i ? ",\"" : "\"") + std::to_string(1000000 + i) + "\"";
  raw += "]}";
  ASSERT_GT(raw.size(), 1000000u);
  runReportInput in;
  ASSERT_TRUE(decodeArgs(raw, in));
  ASSERT_EQ(in.Queues.size(), static_cast<size_t>(n));
  EXPECT_EQ(in.Queues.front(), "1000000");
  EXPECT_EQ(in.Queues.back(), std::to_string(1000000 + n - 1));
}

// The expected date is read only when ok is true; rejected texts leave it at its defaults.
struct DateCase {
  const char* text;
  bool ok;
  DateTime want;
};

// Only the hour may have one digit, and a fraction after a dot or comma is accepted but dropped.
// February 29 passes for 2000 and 2024 but fails for 1900, which is divisible by 100 and not by
// 400.
TEST(ReportDate, Form) {
  const DateCase cases[] = {
      {"2024-01-01.00:00:00", true, {2024, 1, 1, 0, 0, 0}},
      {"2024-12-31.23:59:59", true, {2024, 12, 31, 23, 59, 59}},
      {"2024-02-29.00:00:00", true, {2024, 2, 29, 0, 0, 0}},
      {"2000-02-29.12:30:45", true, {2000, 2, 29, 12, 30, 45}},
      {"2024-01-01.9:00:00", true, {2024, 1, 1, 9, 0, 0}},
      {"2024-01-01.09:05:07", true, {2024, 1, 1, 9, 5, 7}},
      {"2024-01-01.00:00:00.5", true, {2024, 1, 1, 0, 0, 0}},
      {"2024-06-30.7:08:09,123456789", true, {2024, 6, 30, 7, 8, 9}},
      {"0000-01-01.00:00:00", true, {0, 1, 1, 0, 0, 0}},
      // Calendar-exact days.
      {"2024-02-30.00:00:00", false, {}},
      {"2023-02-29.00:00:00", false, {}},
      {"1900-02-29.00:00:00", false, {}},
      {"2024-04-31.00:00:00", false, {}},
      {"2024-01-00.00:00:00", false, {}},
      {"2024-00-10.00:00:00", false, {}},
      {"2024-13-01.00:00:00", false, {}},
      // Time fields out of range or mis-sized.
      {"2024-01-01.24:00:00", false, {}},
      {"2024-01-01.00:60:00", false, {}},
      {"2024-01-01.00:00:60", false, {}},
      {"2024-01-01.123:00:00", false, {}},
      {"2024-01-01.00:0:00", false, {}},
      {"2024-01-01.00:00:0", false, {}},
      {"2024-01-01.00:00", false, {}},
      {"2024-01-01", false, {}},
      // Separators, signs, zones and surrounding text.
      {"2024-01-01 00:00:00", false, {}},
      {"2024-01-01T00:00:00", false, {}},
      {"2024/01/01.00:00:00", false, {}},
      {"2024-1-01.00:00:00", false, {}},
      {"24-01-01.00:00:00", false, {}},
      {"+2024-01-01.00:00:00", false, {}},
      {"2024-01-01.-1:00:00", false, {}},
      {"2024-01-01.00:00:00.", false, {}},
      {"2024-01-01.00:00:00.5Z", false, {}},
      {"2024-01-01.00:00:00Z", false, {}},
      {"2024-01-01.00:00:00 ", false, {}},
      {" 2024-01-01.00:00:00", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parseReportDate(c.text);
    // This has to stop the test on a mismatch, since the lines below dereference the date.
    ASSERT_EQ(d.has_value(), c.ok);
    if (!d) continue;
    EXPECT_EQ(d->year, c.want.year);
    EXPECT_EQ(d->month, c.want.month);
    EXPECT_EQ(d->day, c.want.day);
    EXPECT_EQ(d->hour, c.want.hour);
    EXPECT_EQ(d->minute, c.want.minute);
    EXPECT_EQ(d->second, c.want.second);
  }
}

}  // namespace
