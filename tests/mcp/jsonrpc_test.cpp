/*
 * Decodes JSON-RPC frames given as text and checks the messages, or the error words, that come
 * out. The decoder may reach a message by different routes, depending on whether it stands alone
 * or in a batch and on the size of the frame, so two of the tests decode the same message both
 * ways and hold the results against each other. The parameter trees are compared by a recursive
 * helper that also checks where each value lies in the frame. The remaining tests look at single
 * results: what is kept, folded or dropped, and how bad input is refused.
 */
#include "mcp/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/value.hpp"

namespace kestrova {
namespace {

// A frame is built only as far as the framework reads it; what a handler
// needs whole it takes as the peer's bytes.
TEST(DecodeFrame, BuildsOnlyWhatTheFrameworkReads) {
  // The uneven spacing is deliberate: the handler must get exactly these bytes, and arguments
  // written out again from a parsed tree would lose it.
  const std::string arguments = R"({ "pad" : [1, [2, {"x":3}]], "b":"c" })";
  const std::string text =
      R"({"jsonrpc":"2.0","id":"q","method":"tools/call","extra":[1,2,3],"params":{"name":"t","unread":[4,5],)"
      R"("_meta":{"progressToken":{"odd":1},"other":[6]},"arguments":)" +
      arguments + "}}";
  auto frame = mcp::decodeFrame(text);
  ASSERT_TRUE(frame) << frame.error().message;
  ASSERT_EQ(frame->messages.size(), 1u);
  const mcp::Message& m = frame->messages[0];
  // The identifier is kept as JSON text with its quotes, so a string "1" and a number 1 stay
  // different.
  EXPECT_EQ(m.id, "\"q\"");
  const json::Value& p = m.paramsValue;
  ASSERT_TRUE(p.isObject());
  EXPECT_FALSE(p.folded);
  EXPECT_EQ(p.find("name")->text, "t");
  // An unread member leaves no trace in the tree, so looking it up gives null, just like a member
  // that was not sent.
  EXPECT_EQ(p.find("unread"), nullptr);
  const json::Value* args = p.find("arguments");
  ASSERT_NE(args, nullptr);
  // Folded means that the value is known to be an object but its members are not built. The next
  // check gets the contents through `raw`, which cuts the peer's bytes out by the value's span.
  EXPECT_TRUE(args->isObject() && args->folded);
  EXPECT_EQ(m.raw(*args), arguments);
  const json::Value* meta = p.find("_meta");
  ASSERT_NE(meta, nullptr);
  // The same trimming applies one level down: `_meta` is built, but just with the members the
  // framework reads. The progress token is kept even though it is an object here, and its bytes
  // can still be had.
  EXPECT_EQ(meta->find("other"), nullptr);
  ASSERT_NE(meta->find("progressToken"), nullptr);
  EXPECT_EQ(m.raw(*meta->find("progressToken")), R"({"odd":1})");
}

// Whether two trees are alike, `b`'s spans lying `shift` bytes after `a`'s.
bool sameShape(const json::Value& a, const json::Value& b, size_t shift = 0) {
  // Equal counts are checked before the loops, which index `b` by the sizes of `a`. With a shift
  // of 1, a value at 55 to 60 in `a` must lie at 56 to 61 in `b`.
  if (a.kind != b.kind || a.folded != b.folded || a.begin + shift != b.begin || a.end + shift != b.end ||
      a.text != b.text || a.boolean != b.boolean || a.items.size() != b.items.size() ||
      a.members.size() != b.members.size())
    return false;
  for (size_t i = 0; i < a.items.size(); ++i)
    if (!sameShape(a.items[i], b.items[i], shift)) return false;
  // Members are compared by position, not by looking up keys, so a different order or a duplicate
  // kept on one side makes the trees differ.
  for (size_t i = 0; i < a.members.size(); ++i)
    if (a.members[i].key != b.members[i].key || !sameShape(a.members[i].value, b.members[i].value, shift))
      return false;
  return true;
}

// A lone message is read in one pass over its bytes; the same message as a
// batch of one goes through the full parse and its shaping. Both must reach
// the same message, verdict included, whatever order, duplicates, escapes
// and unread members it has.
TEST(DecodeFrame, ALoneMessageReadsAsInABatch) {
  // The list mixes reordered and repeated members, escapes, white space around tokens, parameters
  // that are null, an array or a string, notifications, an unknown method and both kinds of
  // response. The test does not say which duplicate should win, just that both routes agree.
  const std::string cases[] = {
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ov_list","arguments":{}}})",
      R"( { "method" : "tools/call" , "params" : { "arguments" : [ 1 , { "a" : null } ] , "name" : "t\u00e9\n" } ,)"
      R"( "id" : "x\"y" , "jsonrpc" : "2.0" } )"
      "\n",
      R"({"jsonrpc":"2.0","id":1,"id":-7,"method":"ping","method":"tools/list","params":{"cursor":"c"},)"
      R"("params":{"cursor":"d","cursor":"e","other":{"deep":[[[]]]}},"x":{"y":1}})",
      R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"ov://a?b=c",)"
      R"("_meta":{"progressToken":7,"io.modelcontextprotocol/logLevel":"debug","skip":[1]}}})",
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{}})",
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":[1,2]})",
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":"p"})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"r","reason":"x"}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized","params":null})",
      R"({"jsonrpc":"2.0","id":8,"method":"unknown/thing","params":{"name":true}})",
      R"({"jsonrpc":"2.0","id":9,"result":{"a":[1,2]},"error":null})",
      R"({"jsonrpc":"2.0","id":"e","error":{"code":-1,"message":"m\u0041","data":[1],"more":{"x":1}}})",
      R"({"jsonrpc":"2.0","id":10,"method":"server/discover","params":{"_meta":{)"
      R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})",
  };
  for (const std::string& text : cases) {
    auto lone = mcp::decodeFrame(text);
    // The bracket moves every byte of the message on by one. In the first case the parameters
    // start at offset 55 alone and at 56 in the batch.
    auto inBatch = mcp::decodeFrame("[" + text + "]");
    // Both must decode even where a message has something wrong with it, since such a verdict is
    // carried in the message's `rejection` and compared below.
    ASSERT_TRUE(lone && inBatch) << text;
    ASSERT_FALSE(lone->batch);
    ASSERT_EQ(lone->messages.size(), 1u);
    const mcp::Message &a = lone->messages[0], &b = inBatch->messages[0];
    EXPECT_EQ(a.type, b.type) << text;
    EXPECT_EQ(a.id, b.id) << text;
    EXPECT_EQ(a.method, b.method) << text;
    EXPECT_EQ(a.params, b.params) << text;
    // Spans count from the frame's start, which the batch's '[' moves on.
    const size_t shift = a.params.empty() ? 0 : 1;
    EXPECT_EQ(a.paramsBase + shift, b.paramsBase) << text;
    EXPECT_TRUE(sameShape(a.paramsValue, b.paramsValue, shift)) << text;
    EXPECT_EQ(a.result, b.result) << text;
    // Stops the test if just one side has an error, so the block below can read `b.error` after
    // testing `a.error` alone. The check on `rejection` works the same way.
    ASSERT_EQ(a.error.has_value(), b.error.has_value()) << text;
    if (a.error) {
      EXPECT_EQ(a.error->code, b.error->code);
      EXPECT_EQ(a.error->message, b.error->message);
      EXPECT_EQ(a.error->data, b.error->data);
    }
    ASSERT_EQ(a.rejection.has_value(), b.rejection.has_value()) << text;
    if (a.rejection) {
      EXPECT_EQ(a.rejection->message, b.rejection->message) << text;
    }
    EXPECT_EQ(a.row, b.row) << text;
    EXPECT_EQ(a.stateless, b.stateless) << text;
    EXPECT_EQ(a.logLevel, b.logLevel) << text;
  }
}

// A small frame is built whole and cut; a large one is built in pieces from
// its bytes. Both come out the same.
TEST(DecodeFrame, SmallAndLargeFramesComeOutTheSame) {
  // The closing brace is left off on purpose, to be added by `pad` or by the lambda below. "name"
  // comes twice, and "skip", "deep" and "extra" are members that the decoder does not read.
  const std::string message =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"t","skip":{"a":[1]},)"
      R"("arguments":{"x":[1,{"y":2}]},"_meta":{"progressToken":"p","io.modelcontextprotocol/logLevel":"info",)"
      R"("deep":{"z":1}},"name":"u"},"extra":[1])";
  // The filler comes after the parameters, so it makes the frame large without moving them.
  const std::string pad = R"(,"zpad":")" + std::string(70000, 'x') + R"("})";
  for (bool batch : {false, true}) {
    auto frame = [&](bool large) {
      // A small batch becomes "[", the message, "}" and "]"; a large one has `pad` in place of
      // "}". Both sizes start alike for a given `batch`, so the spans are compared with no shift.
      std::string text = (batch ? "[" : "") + message + (large ? pad : std::string("}")) + (batch ? "]" : "");
      return mcp::decodeFrame(text);
    };
    auto small = frame(false), large = frame(true);
    ASSERT_TRUE(small && large);
    const mcp::Message &a = small->messages[0], &b = large->messages[0];
    EXPECT_EQ(a.params, b.params);
    EXPECT_TRUE(sameShape(a.paramsValue, b.paramsValue)) << batch;
    // The later of two equal keys wins: "t" comes first, "u" last.
    EXPECT_EQ(a.paramsValue.find("name")->text, "u");
    EXPECT_EQ(a.paramsValue.find("skip"), nullptr);
    EXPECT_TRUE(a.paramsValue.find("arguments")->folded);
    // Dropped for the small frame as well, although that one is built whole at first; the cut must
    // reach into `_meta` too.
    EXPECT_EQ(a.paramsValue.find("_meta")->find("deep"), nullptr);
  }
}

// What is not built is still checked, with the reader's words, and a batch
// decodes message by message as before.
TEST(DecodeFrame, FoldedPartsAreStillChecked) {
  // Some inputs are broken JSON, a few of them deep inside parts that would not be built. Others
  // are sound JSON but unfit as messages, such as an id of 1.5 or an empty batch. Each refuses the
  // whole frame, so one bad element, like the 7 after a valid ping, costs the batch its good
  // messages too.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":{"b":[1 2]}}})",
       "invalid character '2' after array element"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping","params":[[[tru]]]}])",
       "invalid character ']' in literal true (expecting 'e')"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       "duplicate message ID \"1\""},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},7])", "invalid message: expected an object, got number"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", "invalid message: invalid ID type array"},
      {R"({"jsonrpc":["2.0"],"id":1,"method":"ping"})",
       "invalid message version tag [\"2.0\"]; expected \"2.0\""},
      {"[ ]", "empty batch"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":1}} x)",
       "invalid character 'x' after top-level value"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":1})", "unexpected end of JSON input"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"name":"t",}})",
       "invalid character '}' looking for beginning of object key string"},
      {R"({"jsonrpc":"2.0" "id":1})", "invalid character '\"' after object key:value pair"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
       "invalid message version tag \"1.0\"; expected \"2.0\""},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", "invalid message: invalid ID type number"},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", "invalid message: method must be a string"},
      {R"({})", "invalid message version tag (missing); expected \"2.0\""},
  };
  // Trailing white space takes a frame past the size built whole, to the
  // path that walks it in pieces.
  for (size_t pad : {size_t{0}, size_t{70'000}})
    for (const auto& c : cases) {
      // White space after a value is legal JSON, so the padding must not change the words of the
      // error. The object cut short must still report the end of input, and not a space.
      auto frame = mcp::decodeFrame(c.text + std::string(pad, ' '));
      ASSERT_FALSE(frame) << c.text << " padded by " << pad;
      EXPECT_EQ(frame.error().message, c.error) << c.text << " padded by " << pad;
    }

  auto batch = mcp::decodeFrame(
      R"([{"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"progressToken":5}}},)"
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"no","data":{"d":[1]},"more":1}}])");
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_EQ(batch->messages.size(), 2u);
  EXPECT_TRUE(batch->batch);
  // A number keeps its source text, so the token 5 is read back as "5".
  EXPECT_EQ(batch->messages[0].paramsValue.find("_meta")->find("progressToken")->text, "5");
  const mcp::Message& answer = batch->messages[1];
  // The second element has an error and no method, which makes it a response even inside a batch
  // that also holds a request.
  EXPECT_EQ(answer.type, mcp::Message::Type::Response);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->code, -32000);
  EXPECT_EQ(answer.error->message, "no");
  // The error's data stays as raw JSON text, while its code and message are decoded. The extra
  // member "more" does not get in the way.
  EXPECT_EQ(answer.error->data, R"({"d":[1]})");
}

}  // namespace
}  // namespace kestrova
