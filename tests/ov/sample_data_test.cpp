// The demo's sample statistics against the block documents: every block of
// both catalogs, asked through the fake server and the client, comes back
// with rows keyed by the fields its document lists and values that fit each
// field's unit. The documents are read here with a parser of the test's
// own, so a fault in the generator's reading of them shows up.

#include "support/sample_data.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ov/catalog.hpp"
#include "ov/orvalis_provider.hpp"
#include "support/fake_orvalis.hpp"
#include "support/wait_on.hpp"

using namespace kestrova;
using kestrova::testing::documentedSampleRows;
using kestrova::testing::FakeOrvalis;
using kestrova::testing::Row;
using kestrova::testing::waitOn;

namespace {

struct Documented {
  std::string labelKey, valueKey;                           // set for label-value tables
  std::vector<std::pair<std::string, std::string>> fields;  // key (or label) and unit, in order
  std::vector<std::string> meanings;                        // each field's meaning, in the same order
  bool placeholder = false;                                 // a `<...>` stand-in for user-named columns
};

Documented readDocument(std::string_view content) {
  static const std::regex fieldRow(R"(^\| `([^`]*)`( … `([^`]*)`)? \| (.*) \| ([^|]*) \|$)");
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
    std::string key = m[1], meaning = m[4], unit = m[5];
    if (m[2].matched) {  // `0` … `23` or `0:00` … `23:00`
      std::string suffix = key.substr(1);
      EXPECT_EQ(m[3].str(), "23" + suffix) << line;
      for (int h = 0; h <= 23; ++h) {
        d.fields.push_back({std::to_string(h) + suffix, unit});
        d.meanings.push_back(meaning);
      }
    } else if (key.starts_with("<")) {
      d.placeholder = true;
    } else {
      d.fields.push_back({key, unit});
      d.meanings.push_back(meaning);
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
  ov::Orvalis client(fake.baseUrl(), "robot:secret");
  const std::vector<std::string> queues = {"300", "301"};

  for (bool realtime : {false, true}) {
    const auto& catalog = realtime ? ov::blocksRtCatalog() : ov::blocksCatalog();
    std::vector<std::string> names;
    for (const ov::blockInfo& b : catalog) names.push_back(b.Name);
    auto got = waitOn<base::Expected<ov::OvStatsResponse>>([&](auto then) {
      if (realtime)
        client.OvRealtime({}, ov::OvRealtimeParams{queues, "", names}, then);
      else
        client.OvStats(
            {}, ov::OvStatsParams{queues, {2024, 3, 4, 0, 0, 0}, {2024, 3, 10, 23, 59, 59}, "", names, ""},
            then);
    });
    ASSERT_TRUE(got) << got.error().message;
    const ov::OvStatsResponse& answer = *got;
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
      // A few rows, or one per day, weekday or open hour of the week asked for.
      EXPECT_GE(rows.size(), 2u);
      EXPECT_LE(rows.size(), 12u);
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
  ov::OrvalisProvider provider(ov::Orvalis(fake.baseUrl(), "robot:secret"));
  // One unknown name spoils the whole answer, as the known block shows.
  auto r = waitOn<model::ToolOutcome>([&](auto reply) {
    provider.runReport(
        {},
        model::CallToolRequest{"", "ov_run_historical_report",
                               R"({"queues":["300"],"from":"2024-03-04.00:00:00","to":"2024-03-04.23:59:59",)"
                               R"("blocks":["OkDO.AgentsOnQueue","OkDO.NoSuchBlock"]})"},
        reply);
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->isError);
  ASSERT_EQ(r->content.size(), 1u);
  const std::string& text = r->content[0].text;
  EXPECT_NE(text.find(R"("Status":"KO","Description":"Unknown data block OkDO.NoSuchBlock")"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("OkDO.AgentsOnQueue"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// The figures agree: what an analyst would check first in a real report.

double number(const std::string& v) {
  EXPECT_FALSE(v.empty());
  return v.empty() || v == "-" ? 0 : std::stod(v);
}

long long secondsOf(const std::string& v) {  // H:MM:SS, HH:MM:SS or mm:ss
  long long a = 0, b = 0, c = 0;
  int n = std::sscanf(v.c_str(), "%lld:%lld:%lld", &a, &b, &c);
  return n == 3 ? a * 3600 + b * 60 + c : a * 60 + b;
}

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// A per cent written to one decimal: within rounding of num/den.
void expectPercent(const std::string& v, long long num, long long den, const std::string& what) {
  SCOPED_TRACE(what + " = " + v + ", " + std::to_string(num) + "/" + std::to_string(den));
  if (den == 0) {
    EXPECT_TRUE(v == "-" || v == "0.0");
    return;
  }
  EXPECT_NEAR(std::stod(v), 100.0 * double(num) / double(den), 0.05 + 1e-9);
}

// The flat rows of one block as the test sees them: keys, units, meanings.
struct Table {
  Documented doc;
  std::vector<Row> rows;
  bool aggregateFirst = false;  // an "All" agents row or the all-calls tag row sums the others

  long col(const std::string& key) const {
    for (size_t i = 0; i < doc.fields.size(); ++i)
      if (doc.fields[i].first == key) return long(i);
    return -1;
  }
  const std::string& unit(size_t c) const { return doc.fields[c].second; }
  std::string meaning(size_t c) const { return lower(doc.meanings[c]); }
  const std::string& at(size_t r, size_t c) const { return rows[r].at(doc.fields[c].first); }
  size_t firstCounted() const { return aggregateFirst ? 1 : 0; }
};

// Which invariants the columns of a block call for, by the kind of column;
// `uses` notes each kind that found a column to check.
void checkFlatInvariants(const Table& t, std::map<std::string, int>& uses) {
  const size_t n = t.rows.size();
  for (size_t c = 0; c < t.doc.fields.size(); ++c) {
    const std::string& key = t.doc.fields[c].first;
    const std::string m = t.meaning(c);
    SCOPED_TRACE(key);
    // Per cents lie between 0 and 100.
    if (t.unit(c).starts_with("%")) {
      for (size_t r = 0; r < n; ++r)
        if (t.at(r, c) != "-") {
          EXPECT_GE(number(t.at(r, c)), 0);
          EXPECT_LE(number(t.at(r, c)), 100);
        }
    }
    // Cumulative columns never fall down the rows.
    if (m.find("cumulative") != std::string::npos || key == "Cumul. %") {
      ++uses["cumulative"];
      for (size_t r = t.firstCounted() + 1; r < n; ++r) EXPECT_GE(number(t.at(r, c)), number(t.at(r - 1, c)));
    }
    // A share of all calls: the nearest count column before it over that
    // column's sum; the shares of all rows make 100.
    if (t.unit(c).starts_with("%") &&
        (m.starts_with("share of all") || m.starts_with("share of the counted")) && key != "Cumul. %" &&
        m.find("agent's") == std::string::npos && m.find("time") == std::string::npos) {
      long counted = -1;
      for (long k = long(c) - 1; k > 0 && counted < 0; --k)
        if (t.unit(size_t(k)) == "count") counted = k;
      if (counted < 0) continue;
      ++uses["share of all"];
      long long sum = 0;
      for (size_t r = t.firstCounted(); r < n; ++r) sum += std::stoll(t.at(r, size_t(counted)));
      double shares = 0;
      for (size_t r = t.firstCounted(); r < n; ++r) {
        expectPercent(t.at(r, c), std::stoll(t.at(r, size_t(counted))), sum, "share");
        shares += number(t.at(r, c));
      }
      if (sum > 0) {
        EXPECT_NEAR(shares, 100.0, 0.05 * double(n) + 1e-9);
      }
    }
  }

  // Ratios of two counts of the same row.
  struct Ratio {
    const char *pct, *num;
    std::vector<const char*> dens;
  };
  const Ratio ratios[] = {
      {"% Ans.", "Ans.", {"N. calls"}},
      {"% Lost", "Lost", {"N. calls"}},
      {"% SLA", "Ans. in SLA", {"N. calls"}},
      {"% Sales", "Sales", {"Ans.", "N. calls"}},
      {"% Contacts", "Contacts", {"Ans.", "N. calls"}},
      {"Conv. %", "Sales", {"Contacts"}},
  };
  for (const Ratio& q : ratios) {
    long p = t.col(q.pct), num = t.col(q.num), den = -1;
    for (const char* d : q.dens)
      if (den < 0) den = t.col(d);
    if (p < 0) continue;
    ASSERT_TRUE(num >= 0 && den >= 0) << q.pct;
    ++uses["ratio"];
    for (size_t r = 0; r < n; ++r)
      expectPercent(t.at(r, size_t(p)), std::stoll(t.at(r, size_t(num))), std::stoll(t.at(r, size_t(den))),
                    q.pct);
  }

  // Rings offered are the ones picked up plus the others, and the share
  // picked up is of all of them.
  if (long rings = t.col("N. attempts"), up = t.col("Ans."), missed = t.col("Not ans."), pct = t.col("%");
      rings >= 0 && up >= 0 && missed >= 0) {
    ++uses["rings"];
    for (size_t r = 0; r < n; ++r) {
      long long all = std::stoll(t.at(r, size_t(rings)));
      EXPECT_EQ(all, std::stoll(t.at(r, size_t(up))) + std::stoll(t.at(r, size_t(missed))));
      if (pct >= 0) expectPercent(t.at(r, size_t(pct)), std::stoll(t.at(r, size_t(up))), all, "picked up");
    }
  }
  // Calls offered are the answered plus the lost ones.
  long calls = t.col("N. calls"), ans = t.col("Ans."), lost = t.col("Lost");
  if (calls >= 0 && ans >= 0 && lost >= 0 &&
      t.meaning(size_t(calls)).find("cumulative") == std::string::npos) {
    ++uses["offered"];
    for (size_t r = 0; r < n; ++r)
      EXPECT_EQ(std::stoll(t.at(r, size_t(calls))),
                std::stoll(t.at(r, size_t(ans))) + std::stoll(t.at(r, size_t(lost))));
  }
  // Answered within the service level are some of the answered.
  if (long sla = t.col("Ans. in SLA"); sla >= 0 && ans >= 0) {
    for (size_t r = 0; r < n; ++r)
      EXPECT_LE(std::stoll(t.at(r, size_t(sla))), std::stoll(t.at(r, size_t(ans))));
  }
  // A delta is the step between two thresholds' cumulative counts.
  if (long delta = t.col("Delta"); delta >= 0) {
    ++uses["delta"];
    long cum = delta - 1;  // the cumulative column it steps
    ASSERT_TRUE(cum > 0 && t.meaning(size_t(cum)).find("cumulative") != std::string::npos);
    for (size_t r = 0; r < n; ++r)
      EXPECT_EQ(std::stoll(t.at(r, size_t(delta))),
                std::stoll(t.at(r, size_t(cum))) - (r ? std::stoll(t.at(r - 1, size_t(cum))) : 0));
  }
  // Agents logged on are ready, on a call or in pause; calls being handled
  // need agents on a call.
  long agents = t.col("N. agents"), ready = t.col("Ready"), onCall = t.col("On call"),
       pause = t.col("On pause");
  if (agents >= 0 && ready >= 0 && onCall >= 0 && pause >= 0) {
    ++uses["agents"];
    for (size_t r = 0; r < n; ++r) {
      EXPECT_EQ(std::stoll(t.at(r, size_t(agents))), std::stoll(t.at(r, size_t(ready))) +
                                                         std::stoll(t.at(r, size_t(onCall))) +
                                                         std::stoll(t.at(r, size_t(pause))));
      if (long talking = t.col("Talking"); talking >= 0) {
        EXPECT_LE(std::stoll(t.at(r, size_t(talking))), std::stoll(t.at(r, size_t(onCall))));
      }
    }
  }
  // Averages stay under the longest, and talk time is the average times the calls.
  for (auto [avg, max] : {std::pair{"Avg. wait", "Max wait"}, std::pair{"Avg. talk", "Max talk"}}) {
    long a = t.col(avg), b = t.col(max);
    if (a < 0 || b < 0) continue;
    ++uses["average"];
    for (size_t r = 0; r < n; ++r)
      EXPECT_LE(secondsOf(t.at(r, size_t(a))), secondsOf(t.at(r, size_t(b)))) << avg;
  }
  long talk = t.col("Talk time"), avgTalk = t.col("Avg. talk");
  long answered = ans >= 0 ? ans : calls;
  if (talk >= 0 && avgTalk >= 0 && answered >= 0) {
    ++uses["talk time"];
    for (size_t r = 0; r < n; ++r) {
      long long k = std::stoll(t.at(r, size_t(answered)));
      EXPECT_NEAR(double(secondsOf(t.at(r, size_t(talk)))), double(k * secondsOf(t.at(r, size_t(avgTalk)))),
                  double(k) / 2 + 1);
    }
  }
  // An aggregate first row holds the sum of the others.
  if (t.aggregateFirst) {
    for (const char* key : {"N. calls", "Ans.", "Lost"}) {
      long k = t.col(key);
      if (k < 0) continue;
      ++uses["aggregate row"];
      long long sum = 0;
      for (size_t r = 1; r < n; ++r) sum += std::stoll(t.at(r, size_t(k)));
      EXPECT_EQ(std::stoll(t.at(0, size_t(k))), sum) << key;
    }
  }
}

TEST(SampleData, FiguresAgreeWithinEveryBlock) {
  const std::vector<std::string> queues = {"300", "302", "305"};
  std::map<std::string, int> uses;
  for (bool realtime : {false, true}) {
    const auto& catalog = realtime ? ov::blocksRtCatalog() : ov::blocksCatalog();
    for (const ov::blockInfo& b : catalog) {
      SCOPED_TRACE(b.Name);
      Table t;
      t.doc = readDocument(b.Content);
      if (t.doc.fields.empty() || !t.doc.labelKey.empty()) continue;
      t.rows = documentedSampleRows(b.Name, queues, realtime ? "" : "2024-03-01.00:00:00",
                                    realtime ? "" : "2024-03-31.23:59:59");
      if (t.rows.empty()) continue;
      t.aggregateFirst = (t.rows[0].count("Agent") && t.rows[0].at("Agent") == "All") ||
                         (t.rows[0].count("Tag") && t.rows[0].at("Tag").empty());
      checkFlatInvariants(t, uses);
    }
  }
  // Each kind of invariant found columns to check.
  for (const char* kind : {"cumulative", "share of all", "ratio", "rings", "offered", "delta", "agents",
                           "average", "talk time", "aggregate row"})
    EXPECT_GT(uses[kind], 0) << kind;
}

// Blocks that count the same calls another way agree on the totals: the
// summary panels, the rows per queue, per day, per weekday and per hour.
TEST(SampleData, TotalsAddUpAcrossBlocks) {
  const std::vector<std::string> queues = {"300", "301", "302", "303", "304"};
  const std::string from = "2024-03-01.00:00:00", to = "2024-03-31.23:59:59";
  auto label = [&](const std::string& block, const std::string& key) -> long long {
    for (const Row& r : documentedSampleRows(block, queues, from, to))
      for (const auto& [k, v] : r)
        if (v == key) {
          for (const auto& [k2, v2] : r)
            if (k2 != k) return std::stoll(v2);
        }
    ADD_FAILURE() << block << " has no label " << key;
    return -1;
  };
  auto sum = [&](const std::string& block, const std::string& key) {
    long long s = 0;
    for (const Row& r : documentedSampleRows(block, queues, from, to)) s += std::stoll(r.at(key));
    return s;
  };
  const long long answered = label("DetailsDO.ExecutiveSummary", "Answered calls");
  const long long lost = label("DetailsDO.ExecutiveSummary", "Lost calls");
  EXPECT_GT(answered, 1000);  // a month of five queues
  EXPECT_GT(lost, 0);
  EXPECT_LT(lost, answered);
  struct {
    const char *block, *key;
    bool rows;  // summed over rows, or a label's value
    long long want;
  } cases[] = {
      {"OkDO.RiassAllCalls", "Answered calls:", false, answered},
      {"KoDO.ReportKoAll", "Number of unanswered calls:", false, lost},
      {"OkDO.AnsweredcallsByQueue", "N. calls", true, answered},
      {"OkDO.OverviewByQueue", "N. calls", true, answered},
      {"KoDO.UnansByQueue", "N. calls", true, lost},
      {"KoDO.OverviewOkKo", "Ans.", true, answered},
      {"KoDO.OverviewOkKo", "Lost", true, lost},
      {"KoDO.OverviewOkKo", "N. calls", true, answered + lost},
      {"CallDistrDO.AnsDistrPerDay", "Ans.", true, answered},
      {"CallDistrDO.AnsDistrPerDOW", "Ans.", true, answered},
      {"CallDistrDO.AnsDistrPerHr", "Ans.", true, answered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.block) + " " + c.key);
    EXPECT_EQ(c.rows ? sum(c.block, c.key) : label(c.block, c.key), c.want);
  }
  // The summary's shares are of the same calls.
  for (const Row& r : documentedSampleRows("DetailsDO.ExecutiveSummary", queues, from, to)) {
    if (r.at("Executive Summary") == "% answered")
      expectPercent(r.at("-"), answered, answered + lost, "% answered");
    if (r.at("Executive Summary") == "% lost") expectPercent(r.at("-"), lost, answered + lost, "% lost");
  }
  // The service-level thresholds climb towards all the answered calls.
  auto sla = documentedSampleRows("OkDO.ServiceLevelAgreement", queues, from, to);
  ASSERT_FALSE(sla.empty());
  EXPECT_LE(std::stoll(sla.back().at("N. calls")), answered);
  expectPercent(sla.back().at("%"), std::stoll(sla.back().at("N. calls")), answered, "last threshold");
}

TEST(SampleData, TheAllGroupListsEachQueueOnce) {
  FakeOrvalis fake;
  ov::Orvalis client(fake.baseUrl(), "robot:secret");
  auto groups =
      waitOn<base::Expected<std::vector<ov::queueGroup>>>([&](auto then) { client.fetchQueues({}, then); });
  ASSERT_TRUE(groups) << groups.error().message;
  std::vector<std::string> all, named;
  for (const ov::queueGroup& g : *groups) {
    ASSERT_TRUE(g.Queues) << g.Name;
    auto& into = g.Name == "All" ? all : named;
    into.insert(into.end(), g.Queues->begin(), g.Queues->end());
  }
  std::set<std::string> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), all.size());
  EXPECT_EQ(distinct, std::set<std::string>(named.begin(), named.end()));
}

}  // namespace
