/*
 * Decodes JSON text into a list of rows, writes it back and compares both the text and the error
 * messages exactly. The decoding tests go through decodeRows, and roundTrip folds success and
 * failure into one string so that a table of cases can check either. Other tests read rows by
 * index and key, build a list from maps, and push cell counts and lengths high enough to reach the
 * storage's edge cases. The last test takes another path: objectMembers splits a single object
 * into spans, findField picks one, and a typed decoder reads it from the same source text.
 */
#include "json/rows.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::json {
namespace {

// A failed decode comes back as "error: " plus its message, so a case that unexpectedly fails
// shows the reason in the comparison.
std::string roundTrip(const std::string& text) {
  auto rows = decodeRows(text);
  if (!rows) return "error: " + rows.error().message;
  std::string out;
  rows->appendJSON(out);
  if (out.find('\\') == std::string::npos) {
    EXPECT_LE(out.size(), rows->jsonSizeHint()) << "hint too small for " << text;
  }
  return out;
}

// A null list, an empty list, a null row and an empty row each keep their own form. A null cell
// does not: it is read as the empty string and written as "". In the "B", "a", "k" case, B comes
// first because 0x42 sorts below 0x61.
TEST(Rows, DecodesAndWritesInKeyOrder) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"null", "null"},
      {" [ ] ", "[]"},
      {"[null]", "[null]"},
      {"[{}]", "[{}]"},
      {R"([{"b":"1","a":"2"}])", R"([{"a":"2","b":"1"}])"},
      {R"([{"a":null}])", R"([{"a":""}])"},
      // duplicate keys: the later wins, wherever the duplicate sits
      {R"([{"a":"1","b":"x","a":"2"}])", R"([{"a":"2","b":"x"}])"},
      {R"([{"b":"1","b":"2"}])", R"([{"b":"2"}])"},
      // rows with differing columns, in differing orders
      {R"([{"x":"1","y":"2"},{"y":"3","x":"4"},null,{"z":"5"},{"x":"6","y":"7"}])",
       R"([{"x":"1","y":"2"},{"x":"4","y":"3"},null,{"z":"5"},{"x":"6","y":"7"}])"},
      // escapes decoded, then written back HTML-safe; byte order, not letter case
      {R"([{"k":"a\"b\\c\u00e9\n","B":"<b>&","a":"\ud83d\ude00"}])",
       R"([{"B":"\u003cb\u003e\u0026","a":"😀","k":"a\"b\\cé\n"}])"},
      {R"([{"\u0061":"1","a":"2"}])", R"([{"a":"2"}])"},
      {"[{\"a\":\"\xff\xfe\"}]", R"([{"a":"\ufffd\ufffd"}])"},
      {"[{\"a\":\"\xe2\x80\xa8\"}]", R"([{"a":"\u2028"}])"},
      // long values cross the eight-byte scanning steps
      {R"([{"a":"0123456789abcdefg","b":"01234567\"89"}])",
       R"([{"a":"0123456789abcdefg","b":"01234567\"89"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.in;
}

// Shape errors name the row, counted from 0, and the column once a key has been read:
// [{"a":"1"},{"b":1}] fails at row 1, column "b". Syntax errors carry no row, even when they occur
// inside one.
TEST(Rows, RejectsWrongShapesAndBadSyntax) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{}", "expected an array or null, got object"},
      {"42", "expected an array or null, got number"},
      {"true", "expected an array or null, got bool"},
      {R"("x")", "expected an array or null, got string"},
      {"[1,2]", "row 0: expected an object or null, got number"},
      {R"([{"a":"1"},[]])", "row 1: expected an object or null, got array"},
      {R"([{"a":"1"},{"b":1}])", R"(row 1, column "b": expected a string or null, got number)"},
      {R"([{"a":true}])", R"(row 0, column "a": expected a string or null, got bool)"},
      {R"([{"a":{}}])", R"(row 0, column "a": expected a string or null, got object)"},
      // a syntax error anywhere outranks a wrong shape before it
      {R"([{"a":1},{"b":"2")", "unexpected end of JSON input"},
      {R"([{"a":1},{"b":"2"])", "invalid character ']' after object key:value pair"},
      {R"([{"a":1}] x)", "invalid character 'x' after top-level value"},
      {R"([{"a":"1"}] [])", "invalid character '[' after top-level value"},
      {R"([{"a":"1"})", "unexpected end of JSON input"},
      {R"([{"a":"1})", "unexpected end of JSON input"},
      {R"([{"a" "1"}])", "invalid character '\"' after object key"},
      {R"([{"a":"1",}])", "invalid character '}' looking for beginning of object key string"},
      {R"([{"a":"1"},])", "invalid character ']' looking for beginning of value"},
      {R"([{"a":nul}])", "invalid character '}' in literal null (expecting 'l')"},
      {R"([nul])", "invalid character ']' in literal null (expecting 'l')"},
      {"[{\"a\":\"x\ny\"}]", "invalid character '\\n' in string literal"},
      {R"([{"a":"\q"}])", "invalid character 'q' in string escape code"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(c.in), std::string("error: ") + c.err) << c.in;
}

// Positions follow key order, not input order: b is written first here, yet key(0) is "a" and
// value(1) is b's "2".
TEST(Rows, RowAccess) {
  auto rows = decodeRows(R"([{"b":"2","a":"1","c":null},null,{}])");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  auto r0 = rows->row(0);
  ASSERT_FALSE(r0.isNull());
  ASSERT_EQ(r0.size(), 3u);
  EXPECT_EQ(r0.key(0), "a");
  EXPECT_EQ(r0.value(1), "2");
  // A null cell is present with empty text, while the absent key "d" gives nullopt, so callers can
  // tell the two apart.
  EXPECT_EQ(r0.get("c"), std::optional<std::string_view>(""));
  EXPECT_EQ(r0.get("b"), std::optional<std::string_view>("2"));
  EXPECT_EQ(r0.get("d"), std::nullopt);
  // Both rows have no cells to offer, and only isNull separates null from {}.
  EXPECT_TRUE(rows->row(1).isNull());
  EXPECT_FALSE(rows->row(2).isNull());
  EXPECT_EQ(rows->row(2).size(), 0u);

  // A copy outlives the decoder's list and reads the same text.
  RowList copy = *rows;
  rows = decodeRows("[]");
  EXPECT_EQ(copy.row(0).get("b"), std::optional<std::string_view>("2"));

  auto built = RowList::fromRows({RowList::RowMap{{"z", "1"}, {"a", "<"}}, std::nullopt});
  std::string out;
  built.appendJSON(out);
  EXPECT_EQ(out, R"([{"a":"\u003c","z":"1"},null])");
  auto maps = built.toMaps();
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0], (RowList::RowMap{{"a", "<"}, {"z", "1"}}));
  EXPECT_EQ(maps[1], std::nullopt);
}

TEST(Rows, ManyRowsAndEscapedCellsStayApart) {
  // Enough cells to span several storage chunks. Values with escapes live in
  // a side buffer that grows while earlier cells point into it, and the
  // duplicate "id" makes every row shrink when it is put in order.
  std::string text = "[";
  for (int i = 0; i < 3000; ++i) {
    if (i) text += ',';
    text += "{\"t\":\"a\\u0026" + std::to_string(i) + "\",\"id\":\"x\",\"id\":\"" + std::to_string(i) + "\"}";
  }
  text += "]";
  auto rows = decodeRows(text);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3000u);
  // Besides the first and last rows, the picks sit around 4096 cells, counted as three per row in
  // the input (1365 * 3 = 4095) or two per row once the duplicate is gone (2048 * 2 = 4096).
  for (int i : {0, 1, 1365, 1366, 2047, 2048, 2999}) {
    auto r = rows->row(i);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r.key(0), "id");
    EXPECT_EQ(r.value(0), std::to_string(i));
    EXPECT_EQ(r.value(1), "a&" + std::to_string(i));
  }
  std::string out;
  rows->appendJSON(out);
  // The final 32 bytes are exactly row 2999 and the closing bracket.
  EXPECT_EQ(out.substr(out.size() - 32), R"j({"id":"2999","t":"a\u00262999"}])j");
}

TEST(Rows, CellsLongerThanTheirLengthField) {
  // Cells keep lengths below 16 MiB inline; longer ones go elsewhere, here
  // one plain and one with an escape, and they can sit in a reordered row.
  const size_t big = (size_t{1} << 24) + 3;
  std::string plain(big, 'p');
  // Both rows list z before the other key, so the long cells are moved when the row is sorted: row
  // 0 moves a plain one, row 1 one holding a decoded escape.
  std::string text = "[{\"z\":\"" + plain + "\",\"a\":\"1\"},{\"z\":\"2\",\"y\":\"\\u0026" + plain + "\"}]";
  auto rows = decodeRows(text);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->row(0).get("z")->size(), big);
  EXPECT_EQ(rows->row(0).get("a"), std::optional<std::string_view>("1"));
  EXPECT_EQ(rows->row(1).get("y")->size(), big + 1);
  EXPECT_EQ(rows->row(1).get("y")->substr(0, 2), "&p");
  std::string out;
  rows->appendJSON(out);
  EXPECT_EQ(out, "[{\"a\":\"1\",\"z\":\"" + plain + "\"},{\"y\":\"\\u0026" + plain + "\",\"z\":\"2\"}]");
  // Lists built from maps must hold such lengths too, without going through the decoder.
  auto built = RowList::fromRows({RowList::RowMap{{"k", plain}}});
  EXPECT_EQ(built.row(0).get("k")->size(), big);
}

// Three spellings of one name are present, so a lookup shows whether the exact one wins over a
// later folded one. Null reads as the type's zero value: "" for a string and 0 for an integer.
TEST(Rows, ObjectFieldsMatchExactBeforeFolded) {
  std::string src =
      R"({"status":"low","Status":"exact","STATUS":"upper","n":null,"big":99999999999999999999,)"
      R"("f":1.5,"neg":-9223372036854775808,"s":"12"})";
  auto members = objectMembers(src);
  ASSERT_TRUE(members) << members.error().message;
  auto str = [&](std::string_view name) {
    const MemberSpan* m = findField(*members, name);
    if (!m) return std::string("<none>");
    auto v = decodeStringField(src, *m, name);
    return v ? *v : "error: " + v.error().message;
  };
  auto num = [&](std::string_view name) {
    const MemberSpan* m = findField(*members, name);
    if (!m) return std::string("<none>");
    auto v = decodeInt64Field(src, *m, name);
    return v ? std::to_string(*v) : "error: " + v.error().message;
  };
  EXPECT_EQ(str("Status"), "exact");
  EXPECT_EQ(str("sTaTuS"), "upper");  // no exact match: the last folded one
  // No member is called "N", so the folded match finds "n", whose null reads as an empty string.
  EXPECT_EQ(str("N"), "");
  EXPECT_EQ(str("missing"), "<none>");
  EXPECT_EQ(str("big"), R"(error: field "big": expected a string or null, got number)");
  EXPECT_EQ(num("n"), "0");
  // The lowest 64-bit integer must be accepted, although its magnitude is one more than the
  // highest positive value.
  EXPECT_EQ(num("neg"), "-9223372036854775808");
  // Twenty nines exceed 9223372036854775807, and the message quotes the number as written instead
  // of a rounded or wrapped one.
  EXPECT_EQ(num("big"),
            R"(error: field "big": number 99999999999999999999 is not an integer in the 64-bit range)");
  EXPECT_EQ(num("f"), R"(error: field "f": number 1.5 is not an integer in the 64-bit range)");
  EXPECT_EQ(num("s"), R"(error: field "s": expected an integer or null, got string)");

  for (const char* bad : {"[]", "1", "\"x\""}) EXPECT_FALSE(objectMembers(bad)) << bad;
  EXPECT_EQ(objectMembers("[]").error().message, "expected an object or null, got array");
  EXPECT_EQ(objectMembers("{\"a\":1").error().message, "unexpected end of JSON input");
  // Null counts as an object without members, so it succeeds with an empty list where an array or
  // a number fails.
  auto none = objectMembers(" null ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kestrova::json
