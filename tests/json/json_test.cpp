/*
 * Checks the JSON parser and writer by comparing their results with exact texts, spans and error
 * messages. A parsed Value holds begin and end offsets into the source, and parsing with a fold
 * depth leaves deeper containers as spans marked folded, without children. unfoldMembers and
 * forEachItem later build parts of such a value, and take the same source text again along with
 * it. A recursive comparison against a full parse ties the folded route to the ordinary one.
 */
#include <gtest/gtest.h>

#include "json/value.hpp"
#include "json/writer.hpp"

using namespace kestrova::json;

// Spans are half-open offsets, so end - begin is the length and the odd spacing inside a container
// survives in the slice. Both "a" members stay in the list, in source order, while find returns
// the later one.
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

// Input that stops early is told apart from a wrong byte: "tru" merely ends, while "trux" has an
// 'x' where the 'e' belongs. In "01" the number is complete after the 0, so the 1 counts as text
// after the top-level value.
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

// The two sizes bracket the depth limit without fixing it: 5000 levels must parse, 100000 must
// give an error rather than exhaust the stack.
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
  // The explicit length leaves out the terminating NUL that sizeof counts.
  appendString(out, std::string_view(in, sizeof in - 1));
  EXPECT_EQ(out, R"("\u003cb\u003e\u0026\"\\\n\u0001 \u2028 \ufffd é")");
}

TEST(JsonWrite, CompactKeepsOrder) {
  EXPECT_EQ(compact(" { \"b\" : [ 1 , true ] , \"a\" : null } "), R"({"b":[1,true],"a":null})");
}

namespace {

// Whether `folded` is `full` with every container `fold` deep or deeper left
// folded: same kinds and spans everywhere it was built.
bool foldedFrom(const Value& full, const Value& folded, int depth, int fold) {
  if (full.kind != folded.kind || full.begin != folded.begin || full.end != folded.end) return false;
  bool container = full.isArray() || full.isObject();
  // The root has depth 0, so with fold 1 the text [1,[2]] has its outer array built and the inner
  // one folded. Scalars skip this branch and must match in full at any depth.
  if (container && depth >= fold) return folded.folded && folded.items.empty() && folded.members.empty();
  if (folded.folded || full.text != folded.text || full.boolean != folded.boolean) return false;
  // Equal sizes have to be settled first, since the loops below index both trees with the same i.
  if (full.items.size() != folded.items.size() || full.members.size() != folded.members.size()) return false;
  for (size_t i = 0; i < full.items.size(); ++i)
    if (!foldedFrom(full.items[i], folded.items[i], depth + 1, fold)) return false;
  for (size_t i = 0; i < full.members.size(); ++i)
    if (full.members[i].key != folded.members[i].key ||
        !foldedFrom(full.members[i].value, folded.members[i].value, depth + 1, fold))
      return false;
  return true;
}

}  // namespace

// Folding changes what is built, never what is accepted: the same texts
// fail with the same words (a fault deep inside a folded container
// included), and what is built is the full tree cut at the fold.
TEST(JsonParse, FoldedAgreesWithFull) {
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  const std::string docs[] = {
      R"({"a":[1,{"b":[2,3]},"x"],"c":{"d":{"e":null}},"a":true})",
      R"([[],{},[[[]]],"s",-1.5e3])",
      R"("plain")",
      R"({"a":[1,{"b":[2 3]}]})",
      R"({"a":{"b":{"c":"\x"}}})",
      R"([[1,2],[3,)",
      R"({"a":[1]} x)",
      deep,
  };
  for (const auto& doc : docs) {
    auto full = parse(doc);
    // In the fourth document the missing comma sits in an array at depth 3, so even the largest
    // fold here has to find a fault inside a container it does not build.
    for (int fold : {0, 1, 2, 3}) {
      auto folded = parse(doc, fold);
      ASSERT_EQ(bool(full), bool(folded)) << doc.substr(0, 60) << " fold " << fold;
      if (!full) {
        EXPECT_EQ(full.error().message, folded.error().message) << doc.substr(0, 60) << " fold " << fold;
        // There is no tree to compare after a failure, and dereferencing either result would be
        // invalid.
        continue;
      }
      EXPECT_TRUE(foldedFrom(*full, *folded, 0, fold)) << doc << " fold " << fold;
    }
  }
}

TEST(JsonParse, UnfoldMembersBuildsOnlyTheKept) {
  std::string src = R"( {"skip":[1,2,{"x":1}], "keep":{"in":[1]}, "other":"o", "keep":"last"} )";
  auto v = parse(src, 0);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->folded);
  unfoldMembers(src, *v, [](std::string_view key) { return key == "keep"; });
  EXPECT_FALSE(v->folded);
  // The filter runs on each member, not each distinct key, so both "keep" entries are built and
  // find still picks the later.
  ASSERT_EQ(v->members.size(), 2u);
  const Value& first = v->members[0].value;
  EXPECT_TRUE(first.isObject() && first.folded);
  EXPECT_EQ(src.substr(first.begin, first.end - first.begin), R"({"in":[1]})");
  EXPECT_EQ(v->find("keep")->text, "last");
  EXPECT_EQ(v->find("skip"), nullptr);

  // One level further built on request; anything but a folded object is left as it is.
  auto w = parse(src, 0);
  // With a depth of 1 the array under "skip" gets its three items, but the object within it is one
  // level too deep and stays folded.
  unfoldMembers(
      src, *w, [](std::string_view) { return true; }, 1);
  ASSERT_EQ(w->members.size(), 4u);
  EXPECT_EQ(w->members[0].value.items.size(), 3u);
  EXPECT_TRUE(w->members[0].value.items[2].folded);
  auto arr = parse("[1]", 0);
  unfoldMembers("[1]", *arr, [](std::string_view) { return true; });
  EXPECT_TRUE(arr->folded);
}

TEST(JsonParse, ForEachItemHandsOverOneItemAtATime) {
  std::string src = R"( [ {"a":[1]} , "s", [[2]], 3 ] )";
  auto v = parse(src, 0);
  ASSERT_TRUE(v);
  std::vector<std::string> seen;
  auto span = [&](const Value& x) { return src.substr(x.begin, x.end - x.begin); };
  // The final 1 builds each item one level, so neither the object nor the nested array arrives
  // folded.
  EXPECT_TRUE(forEachItem(
      src, *v,
      [&](Value& item) {
        seen.push_back(span(item) + (item.folded ? " folded" : ""));
        return true;
      },
      1));
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":[1]})", R"("s")", "[[2]]", "3"}));
  ASSERT_TRUE(v->items.empty());  // nothing kept in the array itself

  // Depth 0 folds each item; stopping early says so.
  seen.clear();
  // The callback's result decides whether to go on: after the first item 1 < 2 holds, after the
  // second 2 < 2 does not, so the walk ends there and returns false. The array is still folded
  // from the first walk, which is why it can be walked again.
  EXPECT_FALSE(forEachItem(src, *v, [&](Value& item) {
    seen.push_back(span(item) + (item.folded ? " folded" : ""));
    return seen.size() < 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":[1]} folded)", R"("s")"}));

  // An empty array hands over nothing; a value that is not a folded array is left alone.
  int calls = 0;
  // This returns true whenever it is called, so only the counter, shared by the three calls below,
  // can show that an item was handed over.
  auto count = [&](Value&) { return ++calls > 0; };
  for (std::string other : {"[ ]", R"({"a":1})"}) {
    auto o = parse(other, 0);
    EXPECT_TRUE(forEachItem(other, *o, count)) << other;
  }
  auto built = parse("[1,2]");
  EXPECT_TRUE(forEachItem("[1,2]", *built, count));
  EXPECT_EQ(calls, 0);
}
