// Checks the compiled-in block documents themselves: the inventory, the
// layout every document shares, the field tables and their units, and what
// the two catalogs make of the set.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov/catalog.hpp"
#include "ov/catalog_md.hpp"

namespace kestrova::ov {
namespace {

// One expected block document. The same entry drives checkTree, which looks at the file, and
// checkCatalog, which looks at the loaded block, so a new document needs an entry here before
// either passes.
struct InventoryEntry {
  // Family, a dot, then the block. It doubles as the file stem and the title: "OkDO.DnisOk" means
  // file "OkDO.DnisOk.md", first line "# DO: OkDO.DnisOk" and family "OkDO".
  std::string_view name;
  std::string_view shortcut;  // the text after "## Shortcut: "
};

// Every historical block with its report-panel code, in catalog order.
const InventoryEntry historical[] = {
    {"AgentsDO.AgentAvail", "AG03"},
    {"AgentsDO.AgentBillableTimeByHour",
     "AG10 (Agent Session Time by Hour), AG12 (Agent Billable Time by Hour)"},
    {"AgentsDO.AgentByHour", "AG15"},
    {"AgentsDO.AgentOccupancy", "AG09"},
    {"AgentsDO.AgentPayableTimeByHour", "AG11"},
    {"AgentsDO.AgentSessionsView", "AG13"},
    {"AgentsDO.AgentTTPerHour", "AG20"},
    {"AgentsDO.AnsCallsCG", "AG05"},
    {"AgentsDO.AnsCallsLocation", "AG06"},
    {"AgentsDO.AnsCallsQueues", "AG04"},
    {"AgentsDO.AnsCallsSG", "AG07"},
    {"AgentsDO.DetailedPauses", "AG19"},
    {"AgentsDO.OutboundProductivity", "AG21"},
    {"AgentsDO.PauseTypes", "AG23"},
    {"AgentsDO.PerformanceAcdGroups", "AG08"},
    {"AgentsDO.ProgAgPerf", "AG18"},
    {"AgentsDO.QueueSessionsView", "AG14"},
    {"AgentsDO.ReportAgents", "AG01"},
    {"AgentsDO.SessionByQueueTagReport", "AG17"},
    {"AgentsDO.SessionPauseDur", "AG02"},
    {"AgentsDO.TagSessionsView", "AG16"},
    {"AreaAnDO.CallsKO", "AC03"},
    {"AreaAnDO.CallsOK", "AC02"},
    {"AreaAnDO.FrequentAreaCodes", "AC04"},
    {"AreaAnDO.Setup", "AC01"},
    {"CallDistrDO.AnsDistrPerDOW", "DW01"},
    {"CallDistrDO.AnsDistrPerDay", "DD01"},
    {"CallDistrDO.AnsDistrPerHr", "DH01"},
    {"CallDistrDO.AnsWaitPerDOW", "DW02"},
    {"CallDistrDO.AnsWaitPerDay", "DD02"},
    {"CallDistrDO.AnsWaitPerHr", "DH02"},
    {"CallDistrDO.DetailSummaryPerDow", "DW10"},
    {"CallDistrDO.InclSlaPerDOW", "DW07"},
    {"CallDistrDO.InclSlaPerDay", "DD07"},
    {"CallDistrDO.InclSlaPerHr", "DH07"},
    {"CallDistrDO.QPosPerDOW", "DW06"},
    {"CallDistrDO.QPosPerDay", "DD06"},
    {"CallDistrDO.QPosPerHr", "DH06"},
    {"CallDistrDO.SalesPerDOW", "DW04"},
    {"CallDistrDO.SalesPerDay", "DD04"},
    {"CallDistrDO.SalesPerHr", "DH04"},
    {"CallDistrDO.SkillsPerDay", "DD09"},
    {"CallDistrDO.StaffPerDOW", "DW05"},
    {"CallDistrDO.StaffPerDay", "DD05"},
    {"CallDistrDO.StaffPerHr", "DH05"},
    {"CallDistrDO.TrafficAnPerDOW", "DW08"},
    {"CallDistrDO.TrafficAnPerDay", "DD08"},
    {"CallDistrDO.TrafficAnPerHr", "DH08"},
    {"CallDistrDO.UnansWaitPerDOW", "DW03"},
    {"CallDistrDO.UnansWaitPerDay", "DD03"},
    {"CallDistrDO.UnansWaitPerHr", "DH03"},
    {"CallTagDO.CallResByTag", "OU07"},
    {"CaseDO.CaseDistribution", "CA01"},
    {"CaseDO.ClientDistribution", "CA02"},
    {"DetailsDO.AgentPauses", "AD02"},
    {"DetailsDO.AgentSessions", "AD01"},
    {"DetailsDO.CallsIVR", "OD05"},
    {"DetailsDO.CallsKO", "UD01"},
    {"DetailsDO.CallsOK", "OD01"},
    {"DetailsDO.ExecutiveSummary", "OD06"},
    {"DistrDO.AcdByQueue", "AT02"},
    {"DistrDO.AcdByTerminals", "AT03"},
    {"DistrDO.LastAcdAttempts", "AT04"},
    {"DistrDO.ReportAcd", "AT01"},
    {"FcrDO.ClidsAll", "FC06"},
    {"FcrDO.ClidsKo", "FC05"},
    {"FcrDO.ClidsOk", "FC04"},
    {"FcrDO.ClustersAll", "FC09"},
    {"FcrDO.ClustersKo", "FC08"},
    {"FcrDO.ClustersOk", "FC07"},
    {"FcrDO.MostFrequentNumber", "FC11"},
    {"FcrDO.RecallsAll", "FC03"},
    {"FcrDO.RecallsKo", "FC02"},
    {"FcrDO.RecallsOk", "FC01"},
    {"FcrDO.RetryRate", "FC10"},
    {"IvrDO.IvrGoals", "IV03"},
    {"IvrDO.IvrReport", "IV01"},
    {"IvrDO.IvrTiming", "IV02"},
    {"KoDO.DiscCauses", "UN03"},
    {"KoDO.DnisKo", "UN15"},
    {"KoDO.DnisOkKo", "UN16"},
    {"KoDO.InclusiveAnswSLA", "UN18"},
    {"KoDO.InclusiveSLA", "UN07"},
    {"KoDO.IvrKo", "UN13"},
    {"KoDO.IvrOkKo", "UN14"},
    {"KoDO.OutboundKo", "UN05"},
    {"KoDO.OverviewOkKo", "UN17"},
    {"KoDO.QPosKo", "UN11"},
    {"KoDO.QPosOkKo", "UN12"},
    {"KoDO.ReportKoAll", "UN01"},
    {"KoDO.ReportKoFully", "UN02"},
    {"KoDO.ReportKoKeyPress", "UN08"},
    {"KoDO.SkillsKo", "UN19"},
    {"KoDO.SkillsOkKo", "UN20"},
    {"KoDO.StintsKo", "UN09"},
    {"KoDO.StintsOkKo", "UN10"},
    {"KoDO.UnansByLen", "UN06"},
    {"KoDO.UnansByQueue", "UN04"},
    {"KoDO.UnansweredNumbersRecallRecap", "UN23"},
    {"KoDO.UnansweredNumbersRecalled", "UN22"},
    {"KoDO.UnansweredNumbersToRecall", "UN21"},
    {"OkDO.AgentsOnQueue", "OK03"},
    {"OkDO.AnsweredcallsByDirection", "OK08"},
    {"OkDO.AnsweredcallsByQueue", "OK07"},
    {"OkDO.DisconnectionCauses", "OK05"},
    {"OkDO.DnisOk", "OK12"},
    {"OkDO.HDRRpt", "OK14"},
    {"OkDO.IvrOk", "OK11"},
    {"OkDO.MOHOk", "OK13"},
    {"OkDO.OverviewByAgent", "OK16"},
    {"OkDO.OverviewByQueue", "OK17"},
    {"OkDO.QPosOk", "OK10"},
    {"OkDO.RiassAllCalls", "OK01"},
    {"OkDO.RiassFullyWithin", "OK02"},
    {"OkDO.ServiceLevelAgreement", "OK04"},
    {"OkDO.SkillsOk", "OK15"},
    {"OkDO.StintsOk", "OK09"},
    {"OkDO.Transfers", "OK06"},
    {"OutcomesDO.ActivBillable", "OU03"},
    {"OutcomesDO.ActivNotBillable", "OU04"},
    {"OutcomesDO.AgentOutcomes", "OU06"},
    {"OutcomesDO.AgentReportDetailed", "OU05"},
    {"OutcomesDO.CallResByFeature", "OU08"},
    {"OutcomesDO.CallResByOutcome", "OU02"},
    {"OutcomesDO.GeneralRep", "OU01"},
    {"TeamsDO.CalleeClassification", "TM06"},
    {"TeamsDO.CallerClassification", "TM05"},
    {"TeamsDO.ExternalCalleesOnAll", "TM04"},
    {"TeamsDO.ExternalCalleesOnTaken", "TM02"},
    {"TeamsDO.ExternalCallersOnAll", "TM03"},
    {"TeamsDO.ExternalCallersOnTaken", "TM01"},
};

// Byte order, not case-insensitive order: every "RT" before every "Rt".
const InventoryEntry realtime[] = {
    {"RealTimeDO.AgentAndOutcomeView", "?"}, {"RealTimeDO.RTAgentsLoggedIn", "?"},
    {"RealTimeDO.RTCallsBeingProc", "?"},    {"RealTimeDO.RTRiassunto", "?"},
    {"RealTimeDO.RtAgentsRaw", "?"},         {"RealTimeDO.RtAggrByQueueView", "?"},
    {"RealTimeDO.RtAggrByTagView", "?"},     {"RealTimeDO.RtCallsRaw", "?"},
};

// The accepted texts of a Unit cell, matched exactly after trimming. Case counts, so "HH:MM:SS"
// and "HH:mm:ss" are separate entries. An empty cell fails because no entry is empty; the em dash
// is accepted instead.
const std::set<std::string_view> unitVocabulary = {
    "count",
    "count (decimal)",
    "count/h",
    "count / text",
    "count or `-`",
    "%",
    "% or `-` if no calls",
    "rate",
    "ratio or `-` if no data",
    "number",
    "steps/h",
    "H:MM:SS",
    "H:mm:ss",
    "H",
    "HH:MM:SS",
    "HH:mm:ss",
    "mm:ss",
    "m:ss",
    "s.",
    "mm:ss / s.",
    "H:MM:SS / s.",
    "HH:MM",
    "YYYY-MM-DD",
    "YYYY-MM-DD HH:MM",
    "datetime",
    "MM/DD - HH:MM:SS",
    "MM/dd - HH:mm:ss",
    "Unix epoch s.",
    "Monday\u2013Sunday",
    "string (e.g. `Monday`)",
    "string",
    "text",
    "text (via Queue field in data)",
    "\u2014",
};

// Prefixes allowed in a see-also reference. The thirteen historical families and RealTimeDO share
// one set, so a historical document may refer to a realtime block and the other way round.
const std::set<std::string_view> families = {"AgentsDO",  "AreaAnDO",   "CallDistrDO", "CallTagDO", "CaseDO",
                                             "DetailsDO", "DistrDO",    "FcrDO",       "IvrDO",     "KoDO",
                                             "OkDO",      "OutcomesDO", "TeamsDO",     "RealTimeDO"};

// The views point into text, which must outlive them. The piece after the last line feed is kept
// even when empty: "a\n" gives "a" and "", and empty input gives one empty line. checkDocument
// relies on this to detect a final line feed.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string_view::npos; pos = nl + 1)
    lines.push_back(text.substr(pos, nl - pos));
  // When text ends in a line feed, pos equals text.size() here, which substr accepts and answers
  // with an empty view.
  lines.push_back(text.substr(pos));
  return lines;
}

// Code points of valid UTF-8, or -1.
long utf8Length(std::string_view s) {
  long n = 0;
  // The header counts one code point per pass, while i advances in the body by the bytes that code
  // point takes.
  for (size_t i = 0; i < s.size(); ++n) {
    auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length. For the em dash, E2 80 94, 0xE2 >>
    // 4 is 14, so three bytes. A stray continuation byte such as 0x80 matches no pattern and gets
    // 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text must be rejected before the loop below, which
    // would otherwise read past the view.
    if (len == 0 || i + len > s.size()) return -1;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return -1;
    i += len;
  }
  return n;
}

// The cells of a table row; a '|' inside backticks belongs to the cell.
std::vector<std::string> cells(std::string_view row) {
  // Expects a row that starts with '|' and closes with one. "| `a|b` | x | s. |" yields the three
  // cells "`a|b`", "x" and "s."; the backticks stay in the cell text.
  std::vector<std::string> out;
  std::string cur;
  bool code = false;
  for (size_t i = 1; i < row.size(); ++i) {  // row[0] is the leading '|'
    char c = row[i];
    if (c == '`') code = !code;
    if (c == '|' && !code) {
      out.emplace_back(trimSpace(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // A well-formed row leaves nothing behind its last '|'. Leftover text becomes an extra marker
  // cell, which upsets the three-cell check or shows up in its message. An unclosed backtick ends
  // here too, since the pipes after it are taken as cell text.
  if (!trimSpace(cur).empty()) out.emplace_back("<text after the last '|'>");
  return out;
}

struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;  // after the separator
  // Stays false when the header is the last line or the line after it differs in any way from the
  // expected separator.
  bool separatorOk = false;
};

// Treats an unbroken run of lines starting with '|' as one table: header, separator, then rows. A
// line of any other kind ends it.
std::vector<Table> tablesOf(const std::vector<std::string_view>& lines) {
  std::vector<Table> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with('|')) continue;
    Table t;
    t.header = cells(lines[i]);
    t.separatorOk = i + 1 < lines.size() && lines[i + 1] == "|---|---|---|";
    // Steps over the separator whether or not it matched, so a malformed one is reported through
    // separatorOk and not parsed as a row. The loop stops on a line that is no table line, so the
    // outer increment can pass over it without losing a header.
    for (i += 2; i < lines.size() && lines[i].starts_with('|'); ++i) t.rows.push_back(cells(lines[i]));
    out.push_back(std::move(t));
  }
  return out;
}

// One document's layout, fields and cross references.
void checkDocument(std::string_view file, std::string_view text, const InventoryEntry& want) {
  SCOPED_TRACE(std::string(file));
  const std::string name(want.name);
  const std::string family = name.substr(0, name.find('.'));
  // A failed ASSERT leaves only this function, so checkTree still goes on to the next document.
  ASSERT_EQ(std::string(file), name + ".md");

  auto lines = splitLines(text);
  // Guards the fixed indexes below. The head takes six lines: title, family, shortcut, blank,
  // description, blank.
  ASSERT_GT(lines.size(), 8u);
  EXPECT_EQ(lines[0], "# DO: " + name);
  EXPECT_EQ(lines[1], "## Family: " + family);
  EXPECT_EQ(lines[2], "## Shortcut: " + std::string(want.shortcut));
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[5], "");
  // The description must fit on this one line; checkCatalog compares the catalog's Description
  // with the same index.
  const std::string_view description = lines[4];
  // The limits are in code points, so an em dash counts once and not as three bytes. Invalid UTF-8
  // gives -1 and fails the lower limit.
  long chars = utf8Length(description);
  EXPECT_GE(chars, 110) << description;
  EXPECT_LE(chars, 430) << description;
  EXPECT_EQ(description, trimSpace(description));
  EXPECT_FALSE(description.starts_with('#') || description.starts_with('|') || description.starts_with('-'));
  EXPECT_EQ(lines.back(), "") << "no final line feed";

  // Sections: "## Output fields" first, an optional "## See also" last.
  std::vector<size_t> headings;
  // Starts behind the fixed head. Headings of every level are collected, so a "###" subheading
  // also counts toward the limit of two.
  for (size_t i = 6; i < lines.size(); ++i)
    if (lines[i].starts_with('#')) headings.push_back(i);
  ASSERT_FALSE(headings.empty());
  EXPECT_EQ(lines[headings[0]], "## Output fields");
  ASSERT_LE(headings.size(), 2u);
  // Without a see-also section, the output section runs to the end of the document.
  size_t outputEnd = headings.size() == 2 ? headings[1] : lines.size();
  std::vector<std::string_view> output(lines.begin() + headings[0] + 1, lines.begin() + outputEnd);
  // Needed before output[0] and output[1] are read: a blank line, then the note that must come
  // before any table.
  ASSERT_GE(output.size(), 2u);
  EXPECT_EQ(output[0], "");
  EXPECT_FALSE(output[1].empty() || output[1].starts_with('|')) << "row-structure note first";

  auto tables = tablesOf(output);
  // The executive summary has two tables. The two blocks with none are those whose notes must
  // mention an "empty array" in LayoutNotesNameTheirKeys. A new document with another number of
  // tables needs a case here.
  size_t wantTables = name == "DetailsDO.ExecutiveSummary"                       ? 2
                      : name == "AreaAnDO.Setup" || name == "DetailsDO.CallsIVR" ? 0
                                                                                 : 1;
  EXPECT_EQ(tables.size(), wantTables);
  for (const auto& t : tables) {
    // Fatal because the checks below index three cells.
    ASSERT_EQ(t.header.size(), 3u) << testing::PrintToString(t.header);
    EXPECT_TRUE(t.header[0] == "Field" || t.header[0].starts_with("Label") || t.header[0].starts_with("Key"))
        << t.header[0];
    EXPECT_EQ(t.header[1], "Meaning");
    EXPECT_EQ(t.header[2], "Unit");
    EXPECT_TRUE(t.separatorOk);
    EXPECT_FALSE(t.rows.empty());
    std::set<std::string> keys;
    for (const auto& r : t.rows) {
      // Also catches a '|' outside backticks, which splits a cell and makes a fourth.
      ASSERT_EQ(r.size(), 3u) << testing::PrintToString(r);
      EXPECT_FALSE(r[0].empty() || r[1].empty()) << testing::PrintToString(r);
      EXPECT_TRUE(unitVocabulary.count(r[2])) << "unit " << testing::PrintToString(r[2]) << " of " << r[0];
      // The executive summary repeats labels across its sections; within one
      // table a key names one field.
      EXPECT_TRUE(keys.insert(r[0]).second) << "duplicate key " << r[0];
    }
  }

  if (headings.size() == 2) {
    EXPECT_EQ(lines[headings[1]], "## See also");
    EXPECT_EQ(lines[headings[1] + 1], "");
    size_t items = 0;
    // Stops before the last element, which is the empty piece after the final line feed. Every
    // line before it must be an item, so a blank line between items fails.
    for (size_t i = headings[1] + 2; i + 1 < lines.size(); ++i) {
      std::string_view item = lines[i];
      ASSERT_TRUE(item.starts_with("- `")) << item;
      size_t close = item.find('`', 3);
      ASSERT_NE(close, std::string_view::npos) << item;
      std::string_view ref = item.substr(3, close - 3);
      // The separator is five bytes in UTF-8, a space, three for the dash and a space, at close +
      // 1 to close + 5. A size above close + 6 therefore means at least one byte of text follows.
      EXPECT_TRUE(item.substr(close + 1).starts_with(" \u2014 ") && item.size() > close + 6) << item;
      // Without a dot, substr returns the whole reference, so a bare "OkDO" would pass the family
      // lookup; the second condition rejects it.
      EXPECT_TRUE(families.count(ref.substr(0, ref.find('.'))) && ref.find('.') != std::string_view::npos)
          << "see-also item names no block: " << item;
      EXPECT_NE(ref, name) << "names itself";
      ++items;
    }
    EXPECT_GT(items, 0u);
  }
}

// Works in two passes: the listing and raw bytes of every file, then the layout of the inventoried
// documents.
void checkTree(const base::EmbeddedFS& fs, std::string_view dir, std::span<const InventoryEntry> inventory) {
  auto listing = fs.readDir(dir);
  ASSERT_TRUE(listing.has_value());
  std::vector<std::string> want{"00-TODO.md"}, got;
  for (const auto& e : inventory) want.push_back(std::string(e.name) + ".md");
  // Only the expected names are sorted. The listing is compared as returned, so readDir must
  // deliver byte order.
  std::sort(want.begin(), want.end());
  for (const auto& e : *listing) {
    EXPECT_FALSE(e.isDir) << e.name;
    got.push_back(e.name);
  }
  EXPECT_EQ(got, want);  // every block exactly once, nothing else

  for (const auto& e : *listing) {
    auto data = fs.readFile(std::string(dir) + "/" + e.name);
    ASSERT_TRUE(data.has_value()) << e.name;
    EXPECT_EQ(data->find('\t'), std::string_view::npos) << e.name << " has a tab";
    EXPECT_EQ(data->find('\r'), std::string_view::npos) << e.name << " has a carriage return";
    // Searched for in the whole text, not just at the start.
    EXPECT_EQ(data->find("\xef\xbb\xbf"), std::string_view::npos) << e.name << " has a byte-order mark";
    EXPECT_GE(utf8Length(*data), 0) << e.name << " is not UTF-8";
  }
  for (const auto& entry : inventory) {
    std::string file = std::string(entry.name) + ".md";
    // A missing file is passed over here because the listing comparison has already failed for it.
    if (auto data = fs.readFile(std::string(dir) + "/" + file)) checkDocument(file, *data, entry);
  }
}

TEST(DocsSet, HistoricalDocuments) { checkTree(embedded::blocksFS, "blocks", historical); }

// The realtime inventory has "?" for each shortcut, so these documents must contain the literal
// line "## Shortcut: ?".
TEST(DocsSet, RealtimeDocuments) { checkTree(embedded::blocksRtFS, "blocks-rt", realtime); }

void checkCatalog(const std::vector<blockInfo>& cat, std::span<const InventoryEntry> inventory,
                  const base::EmbeddedFS& fs, std::string_view dir) {
  // Fatal because the loop indexes the inventory with catalog positions.
  ASSERT_EQ(cat.size(), inventory.size());
  for (size_t i = 0; i < cat.size(); ++i) {
    const blockInfo& b = cat[i];
    SCOPED_TRACE(b.Name);
    EXPECT_EQ(b.Name, inventory[i].name);  // the inventory is in catalog order
    EXPECT_EQ(b.Family, b.Name.substr(0, b.Name.find('.')));
    auto data = fs.readFile(std::string(dir) + "/" + b.Name + ".md");
    ASSERT_TRUE(data.has_value());
    // Content must be the complete file, head included, byte for byte.
    EXPECT_EQ(b.Content, *data);
    EXPECT_EQ(b.Description, splitLines(b.Content).at(4));
  }
}

TEST(DocsSet, LoadedCatalogs) {
  checkCatalog(blocksCatalog(), historical, embedded::blocksFS, "blocks");
  checkCatalog(blocksRtCatalog(), realtime, embedded::blocksRtFS, "blocks-rt");

  // A family is added only when it differs from the one before. The exact comparison thus also
  // proves that its blocks are adjacent, since a family that came back later would appear twice.
  std::vector<std::string> fams;
  for (const auto& b : blocksCatalog())
    if (fams.empty() || fams.back() != b.Family) fams.push_back(b.Family);
  EXPECT_EQ(fams, (std::vector<std::string>{"AgentsDO", "AreaAnDO", "CallDistrDO", "CallTagDO", "CaseDO",
                                            "DetailsDO", "DistrDO", "FcrDO", "IvrDO", "KoDO", "OkDO",
                                            "OutcomesDO", "TeamsDO"}));

  // The names the headers and descriptors hold up as examples must resolve.
  EXPECT_NE(findBlock(blocksCatalog(), "AgentsDO.AgentAvail"), nullptr);
  EXPECT_NE(findBlock(blocksCatalog(), "OkDO.AgentsOnQueue"), nullptr);
  EXPECT_NE(findBlock(blocksRtCatalog(), "RealTimeDO.RTRiassunto"), nullptr);

  std::string md = buildCatalogMD(blocksCatalog(), historicalResourceHeader, "ov://datablocks/");
  size_t familyHeadings = 0;
  // The pattern needs a line feed before and a space after the two signs, so "### " lines do not
  // count. The total must equal the number of families listed above.
  for (size_t p = md.find("\n## "); p != std::string::npos; p = md.find("\n## ", p + 1)) ++familyHeadings;
  EXPECT_EQ(familyHeadings, 13u);
}

// Blocks whose rows are not one record per entity say how they are laid out
// in the note under "## Output fields".
TEST(DocsSet, LayoutNotesNameTheirKeys) {
  // Each mention is a literal, case-sensitive substring, and the backticks are part of it.
  struct {
    std::string_view block;
    std::vector<std::string_view> mentions;
  } cases[] = {
      {"DetailsDO.ExecutiveSummary", {"Label-value", "`Executive Summary`", "`-`"}},
      {"OkDO.RiassAllCalls", {"Label-value", "`All calls:`", "`#1`"}},
      {"KoDO.ReportKoAll", {"Label-value", "`All calls:`", "`#1`"}},
      {"OkDO.RiassFullyWithin", {"Label-value", "`Calls fully within the given time interval:`", "`#1`"}},
      {"KoDO.ReportKoFully", {"Label-value", "`Calls fully within the given time interval:`", "`#1`"}},
      {"AgentsDO.ReportAgents", {"Label-value", "`Agent sessions`", "`#1`"}},
      {"OkDO.HDRRpt", {"Label-value", "`Report Details`", "`#1`"}},
      {"OutcomesDO.GeneralRep", {"Label-value", "`General outcomes`", "`#1`"}},
      {"DistrDO.ReportAcd", {"Label-value", "`#0`", "`#1`"}},
      {"AreaAnDO.Setup", {"empty array", "20.11"}},
      {"DetailsDO.CallsIVR", {"`DetailsDO.CallsOK`", "empty array"}},
      {"KoDO.UnansweredNumbersRecallRecap", {"three rows"}},
      {"AgentsDO.AgentByHour", {"`0` to `23`"}},
      {"AgentsDO.AgentBillableTimeByHour", {"`0` to `23`"}},
      {"AgentsDO.AgentPayableTimeByHour", {"`0` to `23`"}},
      {"AgentsDO.AgentTTPerHour", {"`0:00` to `23:00`"}},
      {"AgentsDO.ProgAgPerf", {"formula"}},
      {"RealTimeDO.RtAggrByTagView", {"all-calls row", "no-tag row"}},
  };
  for (const auto& c : cases) {
    const auto& cat = c.block.starts_with("RealTimeDO.") ? blocksRtCatalog() : blocksCatalog();
    const blockInfo* b = findBlock(cat, c.block);
    ASSERT_NE(b, nullptr) << c.block;
    std::string_view content = b->Content;
    // The line feeds on both sides make the heading match only as a whole line.
    size_t at = content.find("\n## Output fields\n");
    ASSERT_NE(at, std::string_view::npos) << c.block;
    // Searching from at + 1 keeps the heading from finding itself.
    size_t end = content.find("\n## ", at + 1);
    // Covers everything up to the next second-level heading or the end of the text, so table rows
    // are searched along with the note.
    std::string_view section = content.substr(at, end == std::string_view::npos ? end : end - at);
    for (auto m : c.mentions) EXPECT_NE(section.find(m), std::string_view::npos) << c.block << " lacks " << m;
  }
}

}  // namespace
}  // namespace kestrova::ov
