#include "mcp/answer.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace kestrova::mcp {
namespace {

const std::string awkward = "<a href=\"x\">\\ \xe2\x80\xa8 \xff\n\t\x01 \xc3\xa9";

// A content list written on its own with the plain JSON writer.
std::string listOnItsOwn(const std::vector<model::Content>& items) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const auto& c : items)
    w.beginObject().key("type").string("text").key("text").string(c.text).endObject();
  w.endArray();
  return out;
}

std::string listOnItsOwn(const std::vector<model::ResourceContents>& items) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const auto& c : items) {
    w.beginObject().key("uri").string(c.uri);
    if (!c.mimeType.empty()) w.key("mimeType").string(c.mimeType);
    w.key("text").string(c.text).endObject();
  }
  w.endArray();
  return out;
}

// The call log reports the size of the content list as it is written on its
// own; the encoder says where that list lies in the answer, whatever the
// content holds, and the rest of the answer is the JSON-RPC envelope.
TEST(AnswerEncoding, LocatesTheContentList) {
  const std::vector<model::Content> contents[] = {
      {},
      {{"ab"}},
      {{awkward}, {""}, {std::string(100, 'x')}},
  };
  for (const auto& c : contents)
    for (bool isError : {false, true}) {
      const Outcome o = Result{model::CallToolResult{c, isError}, std::nullopt};
      const EncodedAnswer a = encodeAnswer(R"("id-7")", o);
      EXPECT_EQ(a.contentListText(), listOnItsOwn(c)) << a.text;
      std::string rest = a.text;
      rest.erase(a.contentList.at, a.contentList.length);
      EXPECT_EQ(rest, std::string(R"({"jsonrpc":"2.0","id":"id-7","result":{"content":)") +
                          (isError ? R"(,"isError":true}})" : "}}"));
    }
  EXPECT_EQ(encodeAnswer("1", Result{model::textResult("ab"), std::nullopt}).contentList.length, 29u);

  const std::vector<model::ResourceContents> resources[] = {
      {},
      {{"ov://x", "", "ab"}},
      {{"ov://<x>", "text/markdown", awkward}, {"ov://y", "", ""}},
  };
  for (const auto& r : resources) {
    const EncodedAnswer a = encodeAnswer("12", Result{model::ReadResourceResult{r}, std::nullopt});
    EXPECT_EQ(a.contentListText(), listOnItsOwn(r)) << a.text;
    EXPECT_TRUE(a.text.starts_with(R"({"jsonrpc":"2.0","id":12,"result":{"contents":[)")) << a.text;
  }
}

// Results the framework writes itself come as members; an error carries no
// content list; the stateless revision's fields close the result object.
TEST(AnswerEncoding, MembersErrorsAndStatelessFields) {
  EXPECT_EQ(encodeAnswer("1", Result{std::string(), std::nullopt}).text,
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(encodeAnswer("1", Result{std::string(R"("a":1)"), std::nullopt}).text,
            R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})");
  const EncodedAnswer failed =
      encodeAnswer("2", Outcome(base::unexpected(model::RpcError{-32602, "bad <x>", R"({"uri":"u"})"})));
  EXPECT_EQ(
      failed.text,
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"bad \u003cx\u003e","data":{"uri":"u"}}})");
  EXPECT_EQ(failed.contentList.length, 0u);

  const Implementation server{"srv", "1.0"};
  const std::string info = R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"srv","version":"1.0"}})";
  struct Case {
    Result result;
    std::string want;  // the result object
  } cases[] = {
      {{std::string(R"("a":1)"), StatelessFields{model::CacheHint{5, true}, &server}},
       R"({"a":1,"resultType":"complete","ttlMs":5,"cacheScope":"private",)" + info + "}"},
      {{std::string(), StatelessFields{std::nullopt, &server}}, R"({"resultType":"complete",)" + info + "}"},
      {{model::textResult("x", true), StatelessFields{model::CacheHint{7, false}, &server}},
       R"({"content":[{"type":"text","text":"x"}],"isError":true,"resultType":"complete","ttlMs":7,"cacheScope":"public",)" +
           info + "}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encodeAnswer("3", c.result).text, R"({"jsonrpc":"2.0","id":3,"result":)" + c.want + "}");
}

// A lasting text is written as the same JSON as the text itself, and its
// kept form belongs to exactly that text: another view into the same bytes
// (a prefix) gets its own. The first lasting text of an answer is left
// apart for the transport and any later one copied in; joined, the answer
// and its content list are those of the same texts held as strings.
TEST(AnswerEncoding, LastingTextsAreWrittenAsTheirText) {
  static const std::string doc = "# Doc\n\"quoted\" <b>\xe2\x80\xa8\ttab";
  const std::string_view prefix = std::string_view(doc).substr(0, 5);
  const Implementation server{"srv", "1.0"};
  auto lastingTool = [](std::vector<std::string_view> texts, bool isError) {
    model::CallToolResult r{{}, isError};
    for (auto t : texts) r.content.push_back(model::Content{{}, t});
    return r;
  };
  auto plainTool = [](std::vector<std::string_view> texts, bool isError) {
    model::CallToolResult r{{}, isError};
    for (auto t : texts) r.content.push_back(model::Content{std::string(t)});
    return r;
  };
  const std::optional<StatelessFields> revisions[] = {std::nullopt,
                                                      StatelessFields{model::CacheHint{5, false}, &server}};
  struct Case {
    Result lasting, plain;
  };
  for (const auto& stateless : revisions) {
    const Case cases[] = {
        {{lastingTool({doc}, false), stateless}, {plainTool({doc}, false), stateless}},
        {{lastingTool({prefix}, true), stateless}, {plainTool({prefix}, true), stateless}},
        {{lastingTool({doc, prefix, doc}, false), stateless},
         {plainTool({doc, prefix, doc}, false), stateless}},
        {{model::ReadResourceResult{{{"ov://d", "text/markdown", "", doc}}}, stateless},
         {model::ReadResourceResult{{{"ov://d", "text/markdown", doc}}}, stateless}},
    };
    for (int round = 0; round < 2; ++round)
      for (const auto& c : cases) {
        const EncodedAnswer a = encodeAnswer("1", c.lasting), p = encodeAnswer("1", c.plain);
        EXPECT_TRUE(p.lasting.empty() && p.rest.empty());
        EXPECT_FALSE(a.lasting.empty());
        EXPECT_EQ(a.text.find(a.lasting), std::string::npos) << a.text;
        EXPECT_EQ(a.size(), p.text.size());
        EXPECT_EQ(EncodedAnswer(a).joined(), p.text);
        EXPECT_EQ(a.contentListText(), p.contentListText()) << p.text;
      }
  }
}

// A report's text of many megabytes is given up as it is written: the
// answer is the one the const form writes, and what the observers read of
// the outcome afterwards (its kind) is as it was.
TEST(AnswerEncoding, LargeTextsGivenUpWriteTheSameAnswer) {
  std::string large;
  while (large.size() < (size_t{17} << 20)) large += "{\"Agent\":\"Jos\xc3\xa9 <b>\",\"n\":1}\n";
  model::CallToolResult r{{}, true};
  r.content.push_back(model::Content{large});
  r.content.push_back(model::Content{awkward});
  const Outcome kept = Result{r, std::nullopt};
  Outcome given = Result{std::move(r), std::nullopt};
  const EncodedAnswer expected = encodeAnswer("7", kept);
  const EncodedAnswer a = encodeAnswerGivingUp("7", given);
  EXPECT_TRUE(EncodedAnswer(a).joined() == EncodedAnswer(expected).joined());
  EXPECT_EQ(a.contentList.at, expected.contentList.at);
  EXPECT_EQ(a.contentList.length, expected.contentList.length);
  const auto& body = std::get<model::CallToolResult>(given->body);
  EXPECT_TRUE(body.isError);
  EXPECT_TRUE(body.content[0].text.empty());
  EXPECT_EQ(body.content[1].text, awkward);  // small texts are left alone
}

}  // namespace
}  // namespace kestrova::mcp
