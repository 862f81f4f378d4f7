// The report text in its two forms, with and without a bound on its size.
// The bounded answers are checked against the envelope they came from: read
// back (a JSON parse, or a small reader of the compact form below), each
// block must hold exactly its first rows, written as the unbounded form
// writes them, and the note must count what is missing.

#include "ov/report_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "ov/tsv.hpp"
#include "support/sample_data.hpp"

using namespace kestrova;
using json::RowList;
using ov::ReportForm;

namespace {

using Rows = std::vector<std::optional<RowList::RowMap>>;

// ---------------------------------------------------------------------------
// A reader of the compact form, written from its description alone.

struct TsvBlock {
  // The block's name after unescaping, so a tab or line break in a name shows here as the real
  // character.
  std::string name;
  bool null = false;
  // The full count, n in "(k of n rows)", even where fewer row lines follow; a null block leaves
  // it at 0.
  size_t rows = 0;
  // Set only where the block line says "k of n rows". Empty means the block claims to hold all its
  // rows, which differs from a kept count of 0.
  std::optional<size_t> kept;
  std::vector<std::string> columns;
  // One entry per row line. A null row is an empty optional, kept apart from a row whose cells are
  // all empty strings.
  std::vector<std::optional<std::vector<std::string>>> lines;
};

struct TsvDoc {
  std::vector<std::string> result;  // "Label: value" each
  std::vector<TsvBlock> blocks;
  std::string note;  // the last line when the answer was cut
};

// Undoes the escapes pair by pair from the left, so an escaped backslash followed by t gives a
// backslash and a t, not a tab. After a backslash, t, n and r become control characters and any
// other character stands for itself.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the very end has no partner to read and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

// Splits on raw tabs first and unescapes each piece afterwards, so an escaped tab inside a cell
// never starts a new one. The result has at least one cell: an empty line gives one empty cell.
std::vector<std::string> cells(std::string_view line) {
  std::vector<std::string> out;
  for (;;) {
    size_t tab = line.find('\t');
    out.push_back(unescape(line.substr(0, tab)));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

// Fails the test (and returns what it has) where the text breaks the form.
TsvDoc readTsv(std::string_view text) {
  TsvDoc doc;
  std::vector<std::string_view> lines;
  EXPECT_TRUE(text.ends_with('\n'));
  // Empty lines are kept, since they can stand for a row or a column line: "a\n\nb\n" gives "a",
  // "" and "b", with nothing after the last line break. The lines are views into text; what goes
  // into the document is copied out of them.
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  size_t i = 0;
  // The comma records the failure and then yields the document. The ASSERT macros return without a
  // value, so they can't be used in a function that returns one.
  if (lines.empty()) return ADD_FAILURE() << "no lines", doc;
  doc.result = cells(lines[i++]);
  while (i < lines.size()) {
    std::string_view line = lines[i++];
    // The index has already moved past this line, so the second test holds only on the last line.
    // Anywhere earlier, a line with this opening is read as a block named that way.
    if (line.starts_with("# Truncated: ") && i == lines.size()) {
      doc.note = line;
      break;
    }
    if (!line.starts_with("# ")) return ADD_FAILURE() << "not a block line: " << line, doc;
    TsvBlock b;
    // The count is the last bracketed part, so a name may contain " (" itself: "# x (null) (null)"
    // is a null block named "x (null)".
    size_t open = line.rfind(" (");
    std::string_view count = line.substr(open + 2);
    b.name = unescape(line.substr(2, open - 2));
    if (count == "null)") {
      b.null = true;
    } else {
      unsigned long k = 0, n = 0;
      // The longer pattern must be tried first. Scanning "3 of 10 rows)" with the shorter one also
      // converts one number and would pass as 3 rows. On "10 rows)" the first scan stops after one
      // conversion, and the second then sets n.
      if (std::sscanf(std::string(count).c_str(), "%lu of %lu rows)", &k, &n) == 2) {
        b.kept = k;
      } else if (std::sscanf(std::string(count).c_str(), "%lu rows)", &n) != 1) {
        return ADD_FAILURE() << "bad count: " << line, doc;
      }
      b.rows = n;
      // A block with rows has a column line even when none of its rows were kept; one with 0 rows
      // has neither columns nor row lines.
      if (n > 0) {
        if (i >= lines.size()) return ADD_FAILURE() << "no column line", doc;
        // A block of null rows alone has no columns and so an empty column line. Passing that to
        // cells would invent one column with an empty name.
        b.columns = lines[i].empty() ? std::vector<std::string>{} : cells(lines[i]);
        ++i;
      }
      for (size_t r = 0; r < b.kept.value_or(n); ++r) {
        if (i >= lines.size()) return ADD_FAILURE() << "rows missing in " << b.name, doc;
        // The null marker is compared before unescaping, so a lone cell holding the text "(null)"
        // has to be written differently to come back as a cell. An empty line is ambiguous by
        // itself: the column count decides between a row of no cells and a row of one empty cell.
        std::string_view row = lines[i++];
        if (row == "(null)")
          b.lines.emplace_back();
        else
          b.lines.emplace_back(
              b.columns.size() <= 1 && row.empty() ? std::vector<std::string>(b.columns.size()) : cells(row));
      }
    }
    doc.blocks.push_back(std::move(b));
  }
  return doc;
}

// What the reader should find for a block: its columns in byte order, a
// row without a column empty there.
TsvBlock expectedTsv(const std::string& name, const RowList& rows, std::optional<size_t> kept = {}) {
  TsvBlock b;
  b.name = name;
  b.null = rows.isNull();
  b.rows = rows.size();
  b.kept = kept;
  // Null and empty lists get no columns, as the reader finds no column line for them.
  if (!b.null && !rows.empty()) b.columns = rows.columns();
  auto maps = rows.toMaps();
  // A kept count must not exceed the number of rows, as the loop indexes the rows directly.
  for (size_t r = 0; r < kept.value_or(maps.size()); ++r) {
    if (!maps[r]) {
      b.lines.emplace_back();
      continue;
    }
    std::vector<std::string> line;
    for (const std::string& c : b.columns) {
      auto it = maps[r]->find(c);
      std::string cell = it == maps[r]->end() ? "" : it->second;
      // The fixtures' only bytes that are not UTF-8.
      for (size_t at; (at = cell.find('\xff')) != std::string::npos;) cell.replace(at, 1, "\xEF\xBF\xBD");
      line.push_back(std::move(cell));
    }
    b.lines.push_back(std::move(line));
  }
  return b;
}

// Compares field by field, so a failure names the part that differs, and the trace names the
// block.
void expectSameBlock(const TsvBlock& got, const TsvBlock& want) {
  SCOPED_TRACE(want.name);
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.null, want.null);
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_EQ(got.kept, want.kept);
  EXPECT_EQ(got.columns, want.columns);
  EXPECT_EQ(got.lines, want.lines);
}

// ---------------------------------------------------------------------------
// Fixtures

ov::OvStatsResponse envelope(std::vector<std::pair<std::string, std::optional<Rows>>> blocks,
                             std::string description = "") {
  ov::OvStatsResponse r;
  // The status, time and version are fixed, and the tests look for these same values in the text.
  r.Result = {"OK", std::move(description), 1234, "19.2.1"};
  // A missing optional makes a null list, while an empty Rows makes a list of zero rows; the two
  // are written differently.
  for (auto& [name, rows] : blocks) r.Blocks.emplace(name, rows ? RowList::fromRows(*rows) : RowList::null());
  return r;
}

// n rows of the given columns, cells of varying length.
Rows rows(size_t n, std::vector<std::string> columns, const std::string& text = "v") {
  Rows out;
  for (size_t i = 0; i < n; ++i) {
    RowList::RowMap m;
    // The numbers are scattered but repeatable, and the modulus grows with the column so that
    // cells of one row differ: column 0 runs 0, 62, 27 and column 1 runs 0, 79, 60.
    for (size_t c = 0; c < columns.size(); ++c) m[columns[c]] = text + std::to_string(i * 7919 % (97 + c));
    out.push_back(std::move(m));
  }
  return out;
}

Rows withNulls(Rows r) {
  // Rows 0, 3, 6 and so on become null, so a list starts with a null row, and a cut may fall just
  // before or after one.
  for (size_t i = 0; i < r.size(); i += 3) r[i] = std::nullopt;
  return r;
}

// The JSON form of the first k rows of a list, as the unbounded form writes them.
std::string firstRowsJson(const RowList& rows, size_t k) {
  if (rows.isNull()) return "null";
  auto maps = rows.toMaps();
  // Needs k to be at most the list's size; a larger k would pad the list with null rows instead of
  // failing.
  maps.resize(k);
  std::string out;
  RowList::fromRows(maps).appendJSON(out);
  return out;
}

// Cells the size estimate counts at little more than half of what either
// form writes, so that under a bound between the estimate and the text the
// writer finds out only by writing.
const std::string escapeHeavy = "<&>" + std::string(33, '\t');
// The bounds of the escape case are this value and 1000 bytes either side of it. Changing the cell
// text or the row count of that case may move it out of the gap, which
// TheEscapeHeavyCaseLiesBetweenTheEstimateAndTheText detects.
constexpr size_t pastTheEstimate = 15000;

// One envelope and the bounds to try on it; the JSON and the compact test both run through the
// same cases.
struct BoundCase {
  const char* name;
  ov::OvStatsResponse env;
  std::vector<size_t> bounds;
};

std::vector<BoundCase> boundCases() {
  std::vector<size_t> sweep;  // every cut point across a few rows
  // Gives 29 bounds, from 1024 to 1388.
  for (size_t b = 1024; b < 1400; b += 13) sweep.push_back(b);
  // Characters of two, three and four bytes, so that a cut made by bytes alone could land inside
  // one and break the text.
  const std::string multi = "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E";  // é € 𝄞
  return {
      {"one block", envelope({{"OkDO.Calls", rows(300, {"Queue", "Calls", "Wait"})}}), {1024, 4096, 20000}},
      {"unequal blocks",
       envelope({{"A.Small", rows(5, {"x"})},
                 {"B.Medium", rows(400, {"Queue", "Calls"})},
                 {"C.Large", rows(3000, {"Queue", "Calls", "Lost", "Wait", "Note"}, "long cell text ")},
                 {"D.Null", std::nullopt},
                 {"E.Empty", Rows{}}}),
       {1024, 3000, 9000, 65536}},
      {"null rows and keys that differ",
       envelope({{"A", withNulls(rows(200, {"a", "b"}))},
                 {"B", Rows{std::nullopt, std::nullopt, RowList::RowMap{{"only", "1"}}, RowList::RowMap{}}},
                 {"C", withNulls(rows(100, {"c"}))}}),
       sweep},
      {"multi-byte and escaped cells near the cut",
       envelope({{"M", rows(120, {"Name", "Text"}, multi + "<&> \"q\" \\ \t\n\x01")},
                 {"N", rows(60, {"Name"}, multi + multi + "\xff")}}),
       sweep},
      {"escapes the size estimate leaves out",
       envelope({{"E", rows(250, {"T"}, escapeHeavy)}}),
       {pastTheEstimate - 1000, pastTheEstimate, pastTheEstimate + 1000}},
      {"Result alone over the bound",
       envelope({}, std::string(3000, 'd') + "\"<" + multi + "\n"),
       {1024, 2048}},
      {"Result over the bound beside blocks",
       envelope({{"A", rows(50, {"a"})}, {"B", std::nullopt}}, std::string(5000, 'd') + multi),
       {1024, 4096}},
  };
}

// Expects the text of an array, for which "[]" counts 0. The text "null" has no brackets to take
// off, so the caller passes only blocks that lost rows.
size_t keptBytes(const std::string& json) { return json.size() - 2; }  // the rows, without brackets

TEST(ReportText, BoundedJsonKeepsTheFirstRowsOfEveryBlockWithinTheBound) {
  for (const BoundCase& c : boundCases()) {
    const std::string full = ov::toJSON(c.env);
    for (size_t bound : c.bounds) {
      SCOPED_TRACE(std::string(c.name) + ", bound " + std::to_string(bound));
      ov::ReportText t = ov::reportText(c.env, {ReportForm::Json, bound});
      ASSERT_TRUE(t.fits) << t.text;
      EXPECT_LE(t.text.size(), bound);
      // The flag the audit record reads says exactly when the text was cut.
      EXPECT_EQ(t.truncated, full.size() > bound);
      // A bound equal to the full size still counts as fitting, and the answer must then be the
      // unbounded text without any note.
      if (full.size() <= bound) {
        EXPECT_EQ(t.text, full);
        continue;
      }
      auto doc = json::parse(t.text);
      ASSERT_TRUE(doc) << doc.error().message << "\n" << t.text;
      ASSERT_EQ(doc->members.size(), 3u);
      EXPECT_EQ(doc->members[0].key, "Result");
      EXPECT_EQ(doc->members[1].key, "Blocks");
      EXPECT_EQ(doc->members[2].key, "Truncated");

      // Result: as written, but for a Description shortened to a start of itself.
      const json::Value& result = doc->members[0].value;
      std::string wantResult;
      ov::appendJSON(wantResult, c.env.Result);
      // The begin and end of a parsed value are offsets into the text, which lets the raw bytes be
      // compared rather than only their parsed meaning.
      const std::string gotResult = t.text.substr(result.begin, result.end - result.begin);
      const bool shortened = gotResult != wantResult;
      if (shortened) {
        const std::string& d = result.find("Description")->text;
        // These three bytes are the ellipsis character that marks a shortened Description; the
        // next check takes them off before comparing the rest with the original.
        ASSERT_TRUE(d.ends_with("\xE2\x80\xA6")) << d;
        EXPECT_TRUE(c.env.Result.Description.starts_with(d.substr(0, d.size() - 3)));
        // Writing the original Result again with just the shortened Description must give the same
        // bytes, which shows that no other field changed.
        ov::OvResult cut = c.env.Result;
        cut.Description = d;
        std::string again;
        ov::appendJSON(again, cut);
        EXPECT_EQ(gotResult, again);
      }

      // Every block in order, holding its first rows byte for byte; those
      // that lost rows counted in the note, and only those.
      const json::Value& blocks = doc->members[1].value;
      const json::Value& noted = *doc->members[2].value.find("Blocks");
      ASSERT_EQ(blocks.members.size(), c.env.Blocks.size());
      // b walks the answer's blocks and n the entries of the note. n moves only for a block that
      // lost rows, so the two lists must run in the same order.
      size_t b = 0, n = 0;
      std::vector<size_t> cutBytes;
      size_t widest = 0;
      for (const auto& [name, list] : c.env.Blocks) {
        const json::Value& got = blocks.members[b++].value;
        EXPECT_EQ(blocks.members[b - 1].key, name);
        // A null block counts as 0 kept and is then compared with the text "null".
        const size_t kept = got.isArray() ? got.items.size() : 0;
        EXPECT_EQ(t.text.substr(got.begin, got.end - got.begin), firstRowsJson(list, kept)) << name;
        if (kept < list.size()) {
          ASSERT_LT(n, noted.members.size()) << name << " lost rows but is not noted";
          EXPECT_EQ(noted.members[n].key, name);
          const json::Value& note = noted.members[n++].value;
          ASSERT_EQ(note.members.size(), 2u);
          EXPECT_EQ(note.members[0].key, "Rows");
          EXPECT_EQ(note.members[0].value.text, std::to_string(list.size()));
          EXPECT_EQ(note.members[1].key, "Kept");
          EXPECT_EQ(note.members[1].value.text, std::to_string(kept));
          // With a shortened Result nothing is collected, so the fair share checks below are
          // skipped for that answer.
          if (!shortened) {
            cutBytes.push_back(keptBytes(firstRowsJson(list, kept)));
            for (const auto& row : list.toMaps()) {
              std::string one;
              RowList::fromRows({row}).appendJSON(one);
              widest = std::max(widest, one.size() - 1);  // the row and its comma
            }
          }
        }
      }
      // Had the note named a block that lost nothing, n would stop short of its end.
      EXPECT_EQ(n, noted.members.size()) << "a block that kept every row is noted";
      const json::Value* hint = doc->members[2].value.find("Hint");
      ASSERT_TRUE(hint && hint->isString());
      EXPECT_NE(hint->text.find(std::to_string(bound) + " bytes"), std::string::npos) << hint->text;
      if (!cutBytes.empty()) {
        EXPECT_NE(hint->text.find("fewer blocks or queues, or a shorter period"), std::string::npos);
        // A fair share: the blocks that were cut hold about as many bytes
        // each, and no room for another row is left over.
        auto [least, most] = std::minmax_element(cutBytes.begin(), cutBytes.end());
        EXPECT_LE(*most - *least, 2 * widest);
        // With a bound of 4096 and a widest row of 40 bytes, the text must be longer than 4096 -
        // 80 - 32 = 3984 bytes.
        EXPECT_GT(t.text.size() + 2 * widest + 32, bound);
      }
    }
  }
}

TEST(ReportText, BoundedTsvKeepsTheFirstRowsOfEveryBlockWithinTheBound) {
  for (const BoundCase& c : boundCases()) {
    const std::string full = ov::toTSV(c.env);
    for (size_t bound : c.bounds) {
      SCOPED_TRACE(std::string(c.name) + ", bound " + std::to_string(bound));
      ov::ReportText t = ov::reportText(c.env, {ReportForm::Tsv, bound});
      ASSERT_TRUE(t.fits) << t.text;
      EXPECT_LE(t.text.size(), bound);
      EXPECT_EQ(t.truncated, full.size() > bound);
      if (full.size() <= bound) {
        EXPECT_EQ(t.text, full);
        continue;
      }
      TsvDoc doc = readTsv(t.text);
      ASSERT_EQ(doc.result.size(), 4u);
      EXPECT_EQ(doc.result[0], "Status: OK");
      EXPECT_EQ(doc.result[2], "Time elapsed (ms): 1234");
      const std::string& d = doc.result[1];
      // The reader has already unescaped the cell, so it is compared with the raw Description
      // behind its label.
      if (d != "Description: " + c.env.Result.Description) {
        ASSERT_TRUE(d.ends_with("\xE2\x80\xA6")) << d;
        EXPECT_TRUE(("Description: " + c.env.Result.Description).starts_with(d.substr(0, d.size() - 3)));
      }
      // A block stays in the answer with its name and count even if all of its rows were cut.
      ASSERT_EQ(doc.blocks.size(), c.env.Blocks.size());
      ASSERT_FALSE(doc.note.empty());
      EXPECT_NE(doc.note.find(std::to_string(bound) + " bytes"), std::string::npos) << doc.note;
      size_t b = 0;
      for (const auto& [name, list] : c.env.Blocks) {
        const TsvBlock& got = doc.blocks[b++];
        // The kept count comes from the answer itself, so this proves that the rows shown are the
        // first ones. Where no count was given, all rows are expected; the checks below compare
        // the count with the list and the note.
        expectSameBlock(got, expectedTsv(name, list, got.kept));
        if (got.kept) {
          EXPECT_LT(*got.kept, list.size());
          EXPECT_NE(doc.note.find(name + " kept " + std::to_string(*got.kept) + " of " +
                                  std::to_string(list.size()) + " rows"),
                    std::string::npos)
              << doc.note;
        } else {
          // This is a plain substring search, so within one envelope no fixture name may end in
          // another block's name.
          EXPECT_EQ(doc.note.find(name + " kept "), std::string::npos) << doc.note;
        }
      }
    }
  }
}

TEST(ReportText, OffByDefaultAndExactWhenItFits) {
  auto env = envelope({{"A", rows(300, {"a", "b"})}, {"B", std::nullopt}});
  const std::string json = ov::toJSON(env), tsv = ov::toTSV(env);
  // Default options mean JSON without a bound; the next line shows that a bound of 0 also means
  // none.
  EXPECT_EQ(ov::reportText(env, {}).text, json);
  EXPECT_EQ(ov::reportText(env, {ReportForm::Tsv, 0}).text, tsv);
  EXPECT_EQ(ov::reportText(env, {ReportForm::Json, json.size()}).text, json);
  EXPECT_EQ(ov::reportText(env, {ReportForm::Tsv, tsv.size()}).text, tsv);
  // One byte under the full size is enough to force a cut, while the exact size above is not.
  EXPECT_NE(ov::reportText(env, {ReportForm::Json, json.size() - 1}).text, json);
  EXPECT_LE(ov::reportText(env, {ReportForm::Tsv, tsv.size() - 1}).text.size(), tsv.size() - 1);
  // A bound below the least that is kept counts as that least.
  EXPECT_LE(ov::reportText(env, {ReportForm::Json, 10}).text.size(), ov::minResultBytes);
}

TEST(ReportText, TheEscapeHeavyCaseLiesBetweenTheEstimateAndTheText) {
  // Otherwise the bounded tests above would not reach the writer that has
  // to start over.
  auto env = envelope({{"E", rows(250, {"T"}, escapeHeavy)}});
  // One estimate is held against both forms. It is at most 14000 while each text is over 16000, so
  // all three bounds of the escape case fall between them.
  EXPECT_LE(ov::jsonSizeHint(env), pastTheEstimate - 1000);
  EXPECT_GT(ov::toJSON(env).size(), pastTheEstimate + 1000);
  EXPECT_GT(ov::toTSV(env).size(), pastTheEstimate + 1000);
}

TEST(ReportText, TooManyBlockNamesToFitIsAnErrorWithinTheBound) {
  std::vector<std::pair<std::string, std::optional<Rows>>> blocks;
  // The 40 names alone take 10 * 32 + 30 * 33 = 1310 bytes, so dropping rows can't bring the
  // answer under 1024.
  for (int i = 0; i < 40; ++i)
    blocks.push_back({"SomeFamilyDO.AVeryLongBlockName" + std::to_string(i), rows(3, {"a"})});
  auto env = envelope(blocks);
  for (ReportForm form : {ReportForm::Json, ReportForm::Tsv}) {
    ov::ReportText t = ov::reportText(env, {form, 1024});
    EXPECT_FALSE(t.fits);
    // The text is an error message in place of a report, so it does not count as a cut one, yet it
    // must still keep to the bound.
    EXPECT_FALSE(t.truncated);
    EXPECT_LE(t.text.size(), 1024u);
    EXPECT_EQ(
        t.text,
        "the report does not fit within the result size bound of 1024 bytes even without its rows: it has "
        "40 blocks; ask for fewer blocks");
  }
}

// ---------------------------------------------------------------------------
// The compact form on its own

TEST(Tsv, ReadsBackAsTheEnvelope) {
  // The cases aim at what the form could confuse: cell text equal to the null marker or opening
  // like a block line, a backslash before a t that is no tab, names that end like a count, and
  // rows that lack some of the columns.
  const std::vector<std::pair<const char*, ov::OvStatsResponse>> cases = {
      {"no blocks", envelope({})},
      {"null and empty blocks", envelope({{"Empty", Rows{}}, {"Null", std::nullopt}})},
      {"awkward cells",
       envelope(
           {{"A",
             Rows{RowList::RowMap{{"tab", "a\tb"}, {"lf", "a\nb"}, {"cr", "a\rb"}, {"bs", "a\\tb\\"}},
                  RowList::RowMap{{"tab", ""}, {"lf", "(null)"}, {"cr", "\\"}, {"bs", "# not a block"}},
                  std::nullopt,
                  RowList::RowMap{
                      {"tab", "<&>\"'"}, {"lf", "\xC3\xA9\xE2\x82\xAC"}, {"cr", " "}, {"bs", "\t\t"}}}}})},
      {"rows with different columns",
       envelope({{"Mixed", Rows{RowList::RowMap{{"b", "1"}}, RowList::RowMap{{"a", "2"}, {"c", "3"}},
                                RowList::RowMap{}, std::nullopt}}})},
      {"one column", envelope({{"One", Rows{RowList::RowMap{{"c", ""}}, RowList::RowMap{{"c", "(null)"}},
                                            std::nullopt, RowList::RowMap{{"c", "x"}}}}})},
      {"only null rows", envelope({{"Nulls", Rows{std::nullopt, std::nullopt}}})},
      {"awkward names",
       envelope({{"Block\twith (3 rows)\n", rows(2, {"col\tone", "col\\two"})}, {"x (null)", std::nullopt}},
                "multi\nline\tdescription")},
  };
  for (const auto& [name, env] : cases) {
    SCOPED_TRACE(name);
    const std::string text = ov::toTSV(env);
    TsvDoc doc = readTsv(text);
    // A tab or line break in the Description that was left unescaped would change this count or
    // spill onto another line.
    ASSERT_EQ(doc.result.size(), 4u);
    EXPECT_EQ(doc.result[0], "Status: OK");
    EXPECT_EQ(doc.result[1], "Description: " + env.Result.Description);
    EXPECT_EQ(doc.result[2], "Time elapsed (ms): 1234");
    EXPECT_EQ(doc.result[3], "OV Version: 19.2.1");
    // An uncut answer must carry no closing note.
    EXPECT_EQ(doc.note, "");
    ASSERT_EQ(doc.blocks.size(), env.Blocks.size());
    size_t b = 0;
    for (const auto& [block, list] : env.Blocks) expectSameBlock(doc.blocks[b++], expectedTsv(block, list));
  }
}

TEST(Tsv, ExactLines) {
  // The row gives b before a, but the lines below must put a first. The byte that is not UTF-8
  // comes out as the three-byte replacement character.
  auto env = envelope({{"A", Rows{RowList::RowMap{{"b", "x\xff"}, {"a", "1"}}, std::nullopt}},
                       {"B", std::nullopt},
                       {"C", Rows{}}});
  EXPECT_EQ(ov::toTSV(env),
            "Status: OK\tDescription: \tTime elapsed (ms): 1234\tOV Version: 19.2.1\n"
            "# A (2 rows)\n"
            "a\tb\n"
            "1\tx\xEF\xBF\xBD\n"
            "(null)\n"
            "# B (null)\n"
            "# C (0 rows)\n");
}

// The sample data of the fake Orvalis server for a month of ten queues and
// three blocks, as an analyst would ask for it.
TEST(Tsv, AboutHalfTheBytesOfJsonForARealisticReport) {
  std::vector<std::string> queues;
  for (int q = 0; q < 10; ++q) queues.push_back(std::to_string(300 + q));
  ov::OvStatsResponse env;
  env.Result = {"OK", "", 2817, "19.2.1"};
  for (const char* block :
       {"DetailsDO.ExecutiveSummary", "OkDO.ServiceLevelAgreement", "AgentsDO.AgentAvail"}) {
    // This local hides the rows helper above; the cells here come from the sample data instead.
    Rows rows;
    for (auto& r :
         kestrova::testing::documentedSampleRows(block, queues, "2024-01-01.00:00:00", "2024-01-31.23:59:59"))
      rows.emplace_back(RowList::RowMap(r.begin(), r.end()));
    // A block without rows would add almost nothing to either size and make the comparison mean
    // little.
    ASSERT_FALSE(rows.empty()) << block;
    env.Blocks.emplace(block, RowList::fromRows(rows));
  }
  const size_t json = ov::toJSON(env).size(), tsv = ov::toTSV(env).size();
  RecordProperty("json_bytes", std::to_string(json));
  RecordProperty("tsv_bytes", std::to_string(tsv));
  std::printf("realistic report: JSON %zu bytes, compact %zu bytes (%.1f%%)\n", json, tsv,
              100.0 * tsv / json);
  // Whole-number form of "at most 55 per cent": for 200000 bytes of JSON the compact text may take
  // up to 110000.
  EXPECT_LE(tsv * 100, json * 55);
}

}  // namespace
