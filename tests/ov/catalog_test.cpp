/*
 * Follows block documents from Markdown text to the rendered listing: parseBlockFile takes name,
 * family and description from one document, loadBlocksCatalogFromFS turns a directory of them into
 * sorted entries, findBlock looks one up and buildCatalogMD writes them out. Each stage is tested
 * alone on literal input, be it a document, a small file tree in memory or hand-made entries, so
 * the program's own embedded documents play no part. Texts are compared byte for byte, white space
 * included. The tests share only constants and can run in any order.
 */
#include "ov/catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ov/catalog_md.hpp"

namespace kestrova::ov {
namespace {

struct ParseCase {
  // Becomes the test's name through the generator at the end of the suite, so two cases must not
  // have texts that differ only in punctuation.
  const char* what;
  std::string text;
  // An empty name or family means that no line counted as one, either because none matched or
  // because it came too late.
  std::string name, family, description;
};

// The parameterized tests register as Cases/ParseBlockFile, which keeps them apart from the plain
// ParseBlockFile test further down.
class ParseBlockFile : public ::testing::TestWithParam<ParseCase> {};

// Title and family lines count until the description paragraph ends, at a blank line or at another
// heading; later ones are ignored. Inside the paragraph they are read without ending it: "Line
// one", a title, a family and "Line two" give the description "Line one Line two". Of several
// titles before that point the later one wins.
TEST_P(ParseBlockFile, NameFamilyDescription) {
  const ParseCase& c = GetParam();
  blockInfo b = parseBlockFile(c.text);
  EXPECT_EQ(b.Name, c.name);
  EXPECT_EQ(b.Family, c.family);
  EXPECT_EQ(b.Description, c.description);
  EXPECT_EQ(b.Content, c.text);  // always the stored bytes, untouched
}

// The CRLF test below derives its input from this text, so it must contain bare line feeds only.
const std::string doc =
    "# DO: AgentsDO.AgentAvail\n## Family: AgentsDO\n## Shortcut: AG03\n\nAvailability.\n\n"
    "## Output fields\n\n| Field | Meaning | Unit |\n";

// The lines of the paragraph are trimmed one by one and joined with a single space: "Shows calls"
// and "  per queue.  " become "Shows calls per queue.", and "More." after the blank line is left
// out. A marker needs its exact spelling with the space after the colon, so "# DO:" alone is an
// ordinary heading.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseBlockFile,
    ::testing::Values(
        ParseCase{"layout of the embedded set", doc, "AgentsDO.AgentAvail", "AgentsDO", "Availability."},
        ParseCase{
            "carriage returns are trimmed away",
            "# DO: A.B\r\n## Family: A\r\n## Shortcut: X\r\n\r\nShows calls\r\nper queue.\r\n\r\n## Out\r\n",
            "A.B", "A", "Shows calls per queue."},
        ParseCase{"no final line feed", "# DO: A.B\n## Family: A\n\nText", "A.B", "A", "Text"},
        ParseCase{"paragraph split over lines",
                  "# DO: A.B\n## Family: A\n\nShows calls\n  per queue.  \n\nMore.\n", "A.B", "A",
                  "Shows calls per queue."},
        ParseCase{"a heading ends the paragraph",
                  "# DO: A.B\n## Family: A\nOne\nTwo\n## Output fields\nThree\n", "A.B", "A", "One Two"},
        // U+00A0, U+3000, U+2003, U+0085, U+2028, U+202F, U+205F, U+1680 and
        // ASCII white space go; U+FEFF and U+200B are not white space.
        ParseCase{"Unicode white space is trimmed",
                  "# DO: \u3000A.B\u00a0\n## Family: \u2003A\u0085\n\n\u00a0\u3000Text\u2028\u202f "
                  "\u205f\u1680\v\f\n",
                  "A.B", "A", "Text"},
        ParseCase{"U+FEFF and U+200B stay", "# DO: A.B\n## Family: A\n\n\ufeffText\u200b\n", "A.B", "A",
                  "\ufeffText\u200b"},
        ParseCase{"a line of Unicode spaces is blank",
                  "# DO: A.B\n## Family: A\n\u00a0\u3000\nText\n\u2000\nNot\n", "A.B", "A", "Text"},
        ParseCase{"byte-order mark makes the title a text line", "\ufeff# DO: A.B\n## Family: A\n## S\n", "",
                  "A", "\ufeff# DO: A.B"},
        ParseCase{"family line after a blank line ends the paragraph",
                  "# DO: A.B\n## Shortcut: X\n\nText.\n\n## Family: A\n", "A.B", "", "Text."},
        ParseCase{"family line after the heading that ends the paragraph",
                  "# DO: A.B\nText.\n## Output fields\n## Family: A\n", "A.B", "", "Text."},
        ParseCase{"title line after the paragraph changes nothing",
                  "# DO: A.B\n## Family: A\n\nText.\n\n# DO: C.D\n## Family: C\n", "A.B", "A", "Text."},
        ParseCase{"second title line wins", "# DO: First.X\n# DO: Second.Y\n## Family: A\n\nText\n",
                  "Second.Y", "A", "Text"},
        ParseCase{"blank title replaced by a later one", "# DO:   \n# DO: A.B\n## Family: A\n\nT\n", "A.B",
                  "A", "T"},
        ParseCase{"blank title alone leaves the name empty", "# DO: \t \n## Family: A\n\nT\n", "", "A", "T"},
        ParseCase{"title and family inside the paragraph", "Line one\n# DO: A.B\n## Family: A\nLine two\n\n",
                  "A.B", "A", "Line one Line two"},
        ParseCase{"near misses are heading lines",
                  "# DO:\n#DO: x\n# do: x\n## Family:x\n##  Family: y\n#  DO: z\n\nText\n", "", "", "Text"},
        ParseCase{"indented '#' is text", "# DO: A.B\n## Family: A\n\n  # not a heading\n\t#also text\n\n",
                  "A.B", "A", "# not a heading #also text"},
        ParseCase{"no text line: empty description", "# DO: A.B\n## Family: A\n## Shortcut: X\n\n\n", "A.B",
                  "A", ""},
        ParseCase{"table row as first text", "# DO: A.B\n## Family: A\n\n| a | b |\n|---|---|\n", "A.B", "A",
                  "| a | b | |---|---|"},
        ParseCase{"list item as first text", "# DO: A.B\n## Family: A\n\n- item\n", "A.B", "A", "- item"},
        ParseCase{"empty text", "", "", "", ""}, ParseCase{"only line feeds", "\n\n\n", "", "", ""}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores in these names, so every other
      // character becomes an underscore: "U+FEFF and U+200B stay" turns into
      // U_FEFF_and_U_200B_stay.
      std::string n;
      // A plain char may be negative, and isalnum is undefined for such values, hence the cast to
      // unsigned char below.
      for (char ch : std::string(info.param.what))
        n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// Trimming removes the carriage returns from the parsed fields, while Content must keep them.
TEST(ParseBlockFile, CrlfTwinDiffersOnlyInContent) {
  std::string crlf;
  for (char ch : doc) {
    // The return goes in before its line feed is copied, so "a\nb" becomes "a\r\nb".
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  blockInfo a = parseBlockFile(doc), b = parseBlockFile(crlf);
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.Family, b.Family);
  EXPECT_EQ(a.Description, b.Description);
  EXPECT_EQ(b.Content, crlf);
  // Guards the test itself: if doc had no line feed, both texts would be equal and the checks
  // above would prove nothing.
  EXPECT_NE(a.Content, b.Content);
}

// Only complete UTF-8 sequences of white space may go, from either end. A trim that looked at
// single bytes would damage other characters: U+3001 is E3 80 81 and differs from the white space
// U+3000, E3 80 80, in its last byte alone.
TEST(TrimSpace, TruncatedAndForeignSequencesAreKept) {
  // The U+200A literal is split in two because the letter a right after \x8a would be read as one
  // more hex digit.
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xc2", "\xc2"},                  // lead byte of U+00A0 alone
      {"x\xe2\x80", "x\xe2\x80"},        // U+2000 cut short
      {"\xe2\x80x", "\xe2\x80x"},        // cut short at the front
      {"\x85 x \xa0", "\x85 x \xa0"},    // continuation bytes alone are no space
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},  // U+200B ZERO WIDTH SPACE is not white space
      {"\xe2\x80\x8a"
       "a",
       "a"},                             // U+200A is
      {"a\xe2\x81\x9f", "a"},            // U+205F
      {"\xe3\x80\x81", "\xe3\x80\x81"},  // U+3001 ideographic comma
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << testing::PrintToString(c.in);
}

// A small tree: names that sort by unsigned bytes, a notes file, a broken
// document, a sub-directory and a sibling directory whose name extends "t".
const base::EmbeddedFile fixtureFiles[] = {
    {"t/00-TODO.md", "\n\n## Notes\n\nNothing here is a block.\n"},
    {"t/a.md", "# DO: beta.x\n## Family: beta\n\nSmall family.\n"},
    {"t/b.md", "# DO: Alpha.b\n## Family: Alpha\n\nSmall b.\n"},
    {"t/bom.md", "\xef\xbb\xbf# DO: Alpha.Bom\n## Family: Alpha\n\nBOM.\n"},
    {"t/c.md", "# DO: Alpha.B\r\n## Family: Alpha\r\n\r\nCapital B.\r\n"},
    {"t/d.md", "# DO: Alpha.Ab\n## Family: Alpha\n\nAb.\n"},
    {"t/e.md", "# DO: Alpha.A\n## Family: Alpha\n"},
    {"t/f.md", "# DO: Zulu.z\n## Family: Zulu\n\nZ.\n"},
    {"t/g.md", "# DO: NoFamily.x\n\nText\n\n## Family: NoFamily\n"},
    {"t/h.md", "# DO: \xc3\xa9t\xc3\xa9.x\n## Family: \xc3\xa9t\xc3\xa9\n\nNon-ASCII family.\n"},
    {"t/sub/x.md", "# DO: Alpha.Sub\n## Family: Alpha\n\nIn a sub-directory.\n"},
    {"tt/y.md", "# DO: Alpha.Other\n## Family: Alpha\n\nOther directory.\n"},
};
// The span only refers to the array, so fixtureFiles must be defined before this object and live
// as long.
const base::EmbeddedFS fixtureFS{std::span<const base::EmbeddedFile>(fixtureFiles)};

TEST(LoadBlocksCatalog, FiltersAndSortsByUnsignedBytes) {
  auto cat = loadBlocksCatalogFromFS(fixtureFS, "t");
  std::vector<std::string> names;
  // The order comes from the block names and not from the file paths: beta.x is in a.md, yet it
  // lands next to last.
  for (const auto& b : cat) names.push_back(b.Name);
  // Capitals before small letters, a prefix before its extensions, bytes
  // above 0x7F last.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha.A", "Alpha.Ab", "Alpha.B", "Alpha.b", "Zulu.z", "beta.x",
                                             "\xc3\xa9t\xc3\xa9.x"}));
  // The check above lets the test go on after a failure, so the size is asserted before the
  // entries are indexed.
  ASSERT_EQ(cat.size(), 7u);
  // Index 4 is t/c.md, the file with CRLF line ends; inserting a file before it in the fixture
  // shifts this number.
  EXPECT_EQ(cat[2].Content, fixtureFiles[4].data);  // CRLF kept in Content
  EXPECT_EQ(cat[2].Description, "Capital B.");
  EXPECT_EQ(cat[0].Description, "");
  EXPECT_EQ(cat[5].Family, "beta");
}

// A directory that cannot be found is no error: the result is simply an empty catalog.
TEST(LoadBlocksCatalog, MissingDirectoryGivesEmptyCatalog) {
  EXPECT_TRUE(loadBlocksCatalogFromFS(fixtureFS, "nope").empty());
  // This path exists but names a file, and nothing lies below it.
  EXPECT_TRUE(loadBlocksCatalogFromFS(fixtureFS, "t/a.md").empty());
  const base::EmbeddedFS empty{std::span<const base::EmbeddedFile>()};
  EXPECT_TRUE(loadBlocksCatalogFromFS(empty, "blocks").empty());
}

// With duplicate names the earlier entry wins. The result points into the vector, so it holds only
// while the vector lives and is not changed.
TEST(FindBlock, ExactBytesFirstMatch) {
  std::vector<blockInfo> cat{{"A.x", "A", "first", ""}, {"A.X", "A", "", ""}, {"A.x", "A", "second", ""}};
  ASSERT_NE(findBlock(cat, "A.x"), nullptr);
  EXPECT_EQ(findBlock(cat, "A.x")->Description, "first");
  // Comparing addresses proves that the entry itself is returned, and that A.X is not taken for
  // A.x.
  EXPECT_EQ(findBlock(cat, "A.X"), &cat[1]);
  EXPECT_EQ(findBlock(cat, " A.x"), nullptr);
  EXPECT_EQ(findBlock(cat, ""), nullptr);
  EXPECT_EQ(findBlock({}, "A.x"), nullptr);
}

// ---- Rendering ----

const std::vector<blockInfo> fourEntries{
    {"AgentsDO.AgentAvail", "AgentsDO",
     "Availability time per agent, split into billable and non-billable pauses.", "ignored"},
    {"AgentsDO.PauseTypes", "AgentsDO", "Pause time summed per pause code.", ""},
    {"CaseDO.CaseDistribution", "CaseDO", "Calls and talk time per case.", ""},
    {"CaseDO.ClientDistribution", "CaseDO", "Calls and talk time per client.", ""},
};

// A family heading is written once for neighbouring entries of the same family, and each entry
// ends with a blank line, the last one too. The first entry's Content is "ignored", a word absent
// from the expected text, since listings do not render Content.
TEST(BuildCatalogMD, WorkedExampleWithResourceLines) {
  const std::string want =
      "The following data blocks are available for use with Orvalis historical reports.\n"
      "To retrieve full documentation for a specific block, read its resource URL\n"
      "(e.g. ov://datablocks/AgentsDO.AgentAvail).\n"
      "\n"
      "## AgentsDO\n"
      "\n"
      "### AgentsDO.AgentAvail\n"
      "Availability time per agent, split into billable and non-billable pauses.\n"
      "Resource: ov://datablocks/AgentsDO.AgentAvail\n"
      "\n"
      "### AgentsDO.PauseTypes\n"
      "Pause time summed per pause code.\n"
      "Resource: ov://datablocks/AgentsDO.PauseTypes\n"
      "\n"
      "## CaseDO\n"
      "\n"
      "### CaseDO.CaseDistribution\n"
      "Calls and talk time per case.\n"
      "Resource: ov://datablocks/CaseDO.CaseDistribution\n"
      "\n"
      "### CaseDO.ClientDistribution\n"
      "Calls and talk time per client.\n"
      "Resource: ov://datablocks/CaseDO.ClientDistribution\n"
      "\n";
  EXPECT_EQ(buildCatalogMD(fourEntries, historicalResourceHeader, "ov://datablocks/"), want);
}

// An empty prefix removes the Resource lines and nothing else. The address in the header stays,
// because the header is copied as given.
TEST(BuildCatalogMD, WorkedExampleWithoutPrefix) {
  const std::string want =
      "The following data blocks are available for use with Orvalis historical reports.\n"
      "To retrieve full documentation for a specific block, read its resource URL\n"
      "(e.g. ov://datablocks/AgentsDO.AgentAvail).\n"
      "\n"
      "## AgentsDO\n"
      "\n"
      "### AgentsDO.AgentAvail\n"
      "Availability time per agent, split into billable and non-billable pauses.\n"
      "\n"
      "### AgentsDO.PauseTypes\n"
      "Pause time summed per pause code.\n"
      "\n"
      "## CaseDO\n"
      "\n"
      "### CaseDO.CaseDistribution\n"
      "Calls and talk time per case.\n"
      "\n"
      "### CaseDO.ClientDistribution\n"
      "Calls and talk time per client.\n"
      "\n";
  EXPECT_EQ(buildCatalogMD(fourEntries, historicalResourceHeader, ""), want);
}

// Headings depend only on the entry before, so unsorted families A, B, A give the heading for A
// twice, and a first entry with an empty family gets none. An empty description still writes its
// line feed: without a prefix, "### A.x" is followed by three of them, for the heading, the
// description and the closing blank line.
TEST(BuildCatalogMD, EdgeCases) {
  struct {
    const char* what;
    std::vector<blockInfo> cat;
    // The prefix is put before the name with no separator added: "p/" and "A.x" give "Resource:
    // p/A.x".
    std::string header, prefix, want;
  } cases[] = {
      {"empty catalog", {}, "H", "p/", "H\n\n"},
      {"empty header", {{"A.x", "A", "d", ""}}, "", "", "\n\n## A\n\n### A.x\nd\n\n"},
      {"empty description with prefix",
       {{"A.x", "A", "", ""}},
       "H",
       "p/",
       "H\n\n## A\n\n### A.x\n\nResource: p/A.x\n\n"},
      {"empty description without prefix", {{"A.x", "A", "", ""}}, "H", "", "H\n\n## A\n\n### A.x\n\n\n"},
      {"families A, B, A",
       {{"A.1", "A", "1", ""}, {"B.2", "B", "2", ""}, {"A.3", "A", "3", ""}},
       "H",
       "",
       "H\n\n## A\n\n### A.1\n1\n\n## B\n\n### B.2\n2\n\n## A\n\n### A.3\n3\n\n"},
      {"first entry without family",
       {{"x", "", "d", ""}, {"A.y", "A", "e", ""}},
       "H",
       "",
       "H\n\n### x\nd\n\n## A\n\n### A.y\ne\n\n"},
      {"line feeds and Markdown copied",
       {{"A.x", "A", "two\nlines `code` \xe2\x80\x94 \xe2\x89\xa5", ""}},
       "line\nfeed",
       "",
       "line\nfeed\n\n## A\n\n### A.x\ntwo\nlines `code` \xe2\x80\x94 \xe2\x89\xa5\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildCatalogMD(c.cat, c.header, c.prefix), c.want) << c.what;
}

}  // namespace
}  // namespace kestrova::ov
