// The demo's sample statistics against the block documents: every block of
// both catalogs, asked through the fake server and the client, comes back
// with rows keyed by the fields its document lists and values that fit each
// field's unit. The documents are read here with a parser of the test's
// own, so a fault in the generator's reading of them shows up.

#include "support/sample_data.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ov/catalog.hpp"
#include "ov/orvalis.hpp"
#include "support/fake_orvalis.hpp"

using namespace kestrova;
using kestrova::testing::documentedSampleRows;
using kestrova::testing::FakeOrvalis;
using kestrova::testing::Row;

namespace {

struct Documented {
  std::string labelKey, valueKey;                           // set for label-value tables
  std::vector<std::pair<std::string, std::string>> fields;  // key (or label) and unit, in order
  bool placeholder = false;                                 // a `<...>` stand-in for user-named columns
};

Documented readDocument(std::string_view content) {
  static const std::regex fieldRow(R"(^\| `([^`]*)`( … `([^`]*)`)? \|.*\| ([^|]*) \|$)");
  static const std::regex labelNote("label key `([^`]*)` and the value key `([^`]*)`");
  Documented d;
  std::istringstream in{std::string(content)};
  std::string line;
  bool inFields = false;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) {
      inFields = line == "## Output fields";
      continue;
    }
    std::smatch m;
    if (!inFields) continue;
    if (std::regex_search(line, m, labelNote)) {
      d.labelKey = m[1];
      d.valueKey = m[2];
    }
    if (!std::regex_match(line, m, fieldRow)) continue;
    std::string key = m[1], unit = m[4];
    if (m[2].matched) {  // `0` … `23` or `0:00` … `23:00`
      std::string suffix = key.substr(1);
      EXPECT_EQ(m[3].str(), "23" + suffix) << line;
      for (int h = 0; h <= 23; ++h) d.fields.push_back({std::to_string(h) + suffix, unit});
    } else if (key.starts_with("<")) {
      d.placeholder = true;
    } else {
      d.fields.push_back({key, unit});
    }
  }
  return d;
}

// Value shapes by unit; a unit not listed here only needs a value, and "—"
// (labels, display columns) not even that.
const std::map<std::string, std::regex>& unitShapes() {
  static const std::map<std::string, std::regex> m = {
      {"count", std::regex(R"(\d+)")},
      {"count (decimal)", std::regex(R"(\d+\.\d)")},
      {"count/h", std::regex(R"(\d+\.\d)")},
      {"%", std::regex(R"(\d{1,2}(\.\d)?|100(\.0)?)")},
      {"% or `-` if no calls", std::regex(R"(\d{1,2}(\.\d)?|100(\.0)?|-)")},
      {"H:MM:SS", std::regex(R"(\d+:[0-5]\d:[0-5]\d)")},
      {"H", std::regex(R"(\d+:[0-5]\d:[0-5]\d)")},
      {"HH:MM:SS", std::regex(R"([0-2]\d:[0-5]\d:[0-5]\d)")},
      {"mm:ss", std::regex(R"(\d\d:[0-5]\d)")},
      {"HH:MM", std::regex(R"([0-2]\d:[0-5]\d)")},
      {"s.", std::regex(R"(\d+)")},
      {"YYYY-MM-DD", std::regex(R"(\d{4}-\d\d-\d\d)")},
      {"YYYY-MM-DD HH:MM", std::regex(R"(\d{4}-\d\d-\d\d [0-2]\d:[0-5]\d)")},
      {"MM/DD - HH:MM:SS", std::regex(R"(\d\d/\d\d - [0-2]\d:[0-5]\d:[0-5]\d)")},
      {"Unix epoch s.", std::regex(R"(\d{10})")},
      {"Monday–Sunday", std::regex("Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday")},
  };
  return m;
}

// The historical period every block is asked for.
const char* const kFromDay = "2024-03-04";
const char* const kToDay = "2024-03-10";

void checkValue(const std::string& key, const std::string& unit, const std::string& v, bool realtime) {
  SCOPED_TRACE(key + " (" + unit + ") = \"" + v + "\"");
  if (unit != "—") {
    EXPECT_FALSE(v.empty());
  }
  if (v.empty()) return;
  if (auto it = unitShapes().find(unit); it != unitShapes().end()) {
    EXPECT_TRUE(std::regex_match(v, it->second));
  }
  if (realtime) {
    if (unit == "Unix epoch s.") {
      long long t = std::stoll(v), now = std::time(nullptr);
      EXPECT_TRUE(t <= now && t > now - 86400);
    }
    return;
  }
  // Dates fall inside the period asked for (the report header's own
  // generation time is "now", which is not a date of the period).
  if (unit.starts_with("YYYY-MM-DD")) {
    EXPECT_GE(v.substr(0, 10), kFromDay);
    EXPECT_LE(v.substr(0, 10), kToDay);
  }
  if (unit.starts_with("MM/DD")) {
    EXPECT_GE(v.substr(0, 5), "03/04");
    EXPECT_LE(v.substr(0, 5), "03/10");
  }
}

// Fields the document of an IVR-only call says are normally empty.
const std::set<std::string> kIvrOnlyBlanks = {"Queue", "Agent", "Position", "Code"};

TEST(SampleData, EveryDocumentedBlockAnswersWithItsDocumentedFields) {
  FakeOrvalis::Options opt;
  opt.blockRows = documentedSampleRows;
  FakeOrvalis fake(opt);
  ov::Orvalis client;
  client.BaseURL = fake.baseUrl();
  client.Creds = "robot:secret";
  const std::vector<std::string> queues = {"300", "301"};

  for (bool realtime : {false, true}) {
    const auto& catalog = realtime ? ov::blocksRtCatalog() : ov::blocksCatalog();
    std::vector<std::string> names;
    for (const ov::blockInfo& b : catalog) names.push_back(b.Name);
    ov::OvStatsResponse answer =
        realtime ? client.OvRealtime({}, ov::OvRealtimeParams{queues, "", names})
                 : client.OvStats(
                       {}, ov::OvStatsParams{
                               queues, {2024, 3, 4, 0, 0, 0}, {2024, 3, 10, 23, 59, 59}, "", names, ""});
    ASSERT_EQ(answer.Result.Status, "OK") << answer.Result.Description;
    ASSERT_EQ(answer.Blocks.size(), catalog.size());

    for (const ov::blockInfo& b : catalog) {
      SCOPED_TRACE(b.Name);
      // The IVR-only call log has no table; it shares the answered calls'.
      std::string_view doc =
          b.Name == "DetailsDO.CallsIVR" ? ov::findBlock(catalog, "DetailsDO.CallsOK")->Content : b.Content;
      Documented d = readDocument(doc);
      ASSERT_TRUE(answer.Blocks.count(b.Name));
      std::vector<std::optional<Row>> rows = answer.Blocks.at(b.Name).toMaps();

      if (d.fields.empty()) {  // the area-code setup block
        EXPECT_EQ(b.Name, "AreaAnDO.Setup");
        EXPECT_TRUE(rows.empty());
        continue;
      }
      if (!d.labelKey.empty()) {
        // One row per documented label, each {label key: label, value key: value}.
        ASSERT_EQ(rows.size(), d.fields.size());
        for (size_t i = 0; i < rows.size(); ++i) {
          ASSERT_TRUE(rows[i]);
          EXPECT_EQ(*rows[i], (Row{{d.labelKey, d.fields[i].first}, {d.valueKey, rows[i]->at(d.valueKey)}}));
          checkValue(d.fields[i].first, d.fields[i].second, rows[i]->at(d.valueKey), realtime);
        }
        continue;
      }
      EXPECT_GE(rows.size(), 2u);
      EXPECT_LE(rows.size(), 6u);
      for (const auto& row : rows) {
        ASSERT_TRUE(row);
        std::set<std::string> keys;
        for (const auto& [k, v] : *row) keys.insert(k);
        for (const auto& [key, unit] : d.fields) {
          ASSERT_EQ(keys.erase(key), 1u) << "missing " << key;
          if (b.Name == "DetailsDO.CallsIVR" && kIvrOnlyBlanks.count(key))
            EXPECT_EQ(row->at(key), "") << key;
          else
            checkValue(key, unit, row->at(key), realtime);
        }
        // Only user-named formula columns may go beyond the document.
        if (d.placeholder)
          EXPECT_FALSE(keys.empty());
        else
          EXPECT_TRUE(keys.empty()) << "undocumented " << *keys.begin();
      }
    }
  }
}

TEST(SampleData, RowsFollowTheRequest) {
  const std::vector<std::string> three = {"300", "302", "305"};
  const std::string from = "2024-03-04.00:00:00", to = "2024-03-05.23:59:59";

  // The same request gives the same rows; another period other rows.
  auto a = documentedSampleRows("OkDO.AgentsOnQueue", three, from, to);
  EXPECT_EQ(a, documentedSampleRows("OkDO.AgentsOnQueue", three, from, to));
  EXPECT_NE(a, documentedSampleRows("OkDO.AgentsOnQueue", three, from, "2024-03-06.23:59:59"));

  // Per-queue blocks: one row per requested queue, in the request's order.
  for (const char* block : {"KoDO.OverviewOkKo", "RealTimeDO.RTRiassunto"}) {
    auto rows = documentedSampleRows(block, three, block[0] == 'R' ? "" : from, block[0] == 'R' ? "" : to);
    ASSERT_EQ(rows.size(), 3u) << block;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i].at("Queue"), three[i]) << block;
  }

  // A two-day period has at most two day rows, one per day, in order.
  auto days = documentedSampleRows("CallDistrDO.AnsDistrPerDay", three, from, to);
  ASSERT_FALSE(days.empty());
  EXPECT_LE(days.size(), 2u);
  EXPECT_EQ(days[0].at("Date"), "2024-03-04");
  if (days.size() == 2) {
    EXPECT_EQ(days[1].at("Date"), "2024-03-05");
  }

  // Aggregate first rows, agents by name, the report header's period.
  auto avail = documentedSampleRows("AgentsDO.AgentAvail", three, from, to);
  EXPECT_EQ(avail[0].at("Agent"), "All");
  EXPECT_EQ(avail[1].at("Agent"), "Agent 101 (Anna Rossi)");
  auto header = documentedSampleRows("OkDO.HDRRpt", three, from, to);
  ASSERT_GE(header.size(), 3u);
  EXPECT_EQ(header[0], (Row{{"Report Details", "Queue(s):"}, {"#1", "300, 302, 305"}}));
  EXPECT_EQ(header[1].at("#1"), "2024-03-04 00:00");
  EXPECT_EQ(header[2].at("#1"), "2024-03-05 23:59");

  // Hour-of-day columns in both spellings.
  auto byHour = documentedSampleRows("AgentsDO.AgentByHour", three, from, to);
  auto talkByHour = documentedSampleRows("AgentsDO.AgentTTPerHour", three, from, to);
  EXPECT_TRUE(byHour[0].count("0") && byHour[0].count("23") && !byHour[0].count("24"));
  EXPECT_TRUE(talkByHour[0].count("0:00") && talkByHour[0].count("23:00"));

  // The tag view opens with the all-calls row and the no-tag row.
  auto tags = documentedSampleRows("RealTimeDO.RtAggrByTagView", three, "", "");
  ASSERT_GE(tags.size(), 2u);
  EXPECT_EQ(tags[0].at("Tag"), "");
  EXPECT_EQ(tags[1].at("Tag"), "-");
}

TEST(SampleData, UnknownBlockIsRefusedAndTheAssistantSeesAnError) {
  EXPECT_THROW(documentedSampleRows("OkDO.NoSuchBlock", {"300"}, "", ""), FakeOrvalis::UnknownBlock);

  FakeOrvalis::Options opt;
  opt.blockRows = documentedSampleRows;
  FakeOrvalis fake(opt);
  ov::Orvalis client;
  client.BaseURL = fake.baseUrl();
  client.Creds = "robot:secret";
  // One unknown name spoils the whole answer, as the known block shows.
  auto r = client.runReport(
      {}, srv::ToolRequest{"", "ov_run_historical_report",
                           R"({"queues":["300"],"from":"2024-03-04.00:00:00","to":"2024-03-04.23:59:59",)"
                           R"("blocks":["OkDO.AgentsOnQueue","OkDO.NoSuchBlock"]})"});
  EXPECT_TRUE(r.isError);
  ASSERT_EQ(r.content.size(), 1u);
  const std::string& text = r.content[0].text;
  EXPECT_NE(text.find(R"("Status":"KO","Description":"Unknown data block OkDO.NoSuchBlock")"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("OkDO.AgentsOnQueue"), std::string::npos) << text;
}

}  // namespace
