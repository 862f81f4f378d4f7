#include <gtest/gtest.h>

#include "json/value.hpp"
#include "json/writer.hpp"

using namespace kestrova::json;

TEST(JsonParse, KeepsSpansAndDuplicates) {
  std::string src = R"({"a": [1, 2 ,3], "b":{"x" :null},"a":"last"})";
  auto v = parse(src);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 3u);
  const Value& arr = v->members[0].value;
  EXPECT_EQ(src.substr(arr.begin, arr.end - arr.begin), "[1, 2 ,3]");
  const Value& b = v->members[1].value;
  EXPECT_EQ(src.substr(b.begin, b.end - b.begin), R"({"x" :null})");
  ASSERT_NE(v->find("a"), nullptr);
  EXPECT_EQ(v->find("a")->text, "last");
}

TEST(JsonParse, ErrorTexts) {
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "unexpected end of JSON input"},
      {"1.e", "invalid character 'e' after decimal point in numeric literal"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().message, c.msg) << c.in;
  }
}

TEST(JsonParse, DeepNestingFailsCleanly) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "exceeded max depth");
  std::string ok(5000, '[');
  ok += std::string(5000, ']');
  EXPECT_TRUE(parse(ok));
}

TEST(JsonParse, Escapes) {
  auto v = parse(R"("a\u00e9\ud83d\ude00\ud800x\/\t")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text, "a\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx/\t");
}

TEST(JsonWrite, HtmlSafeAndUtf8Repair) {
  std::string out;
  const char in[] = "<b>&\"\\\n\x01 \xe2\x80\xa8 \xff \xc3\xa9";
  appendString(out, std::string_view(in, sizeof in - 1));
  EXPECT_EQ(out, R"("\u003cb\u003e\u0026\"\\\n\u0001 \u2028 \ufffd é")");
}

TEST(JsonWrite, CompactKeepsOrder) {
  EXPECT_EQ(compact(" { \"b\" : [ 1 , true ] , \"a\" : null } "), R"({"b":[1,true],"a":null})");
}
