// Past 500 lines: the documents' reading and the figures drawn from them share one private vocabulary of
// shapes and fields.
#include "support/sample_data.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string_view>

#include "base/strings.hpp"
#include "ov/catalog.hpp"
#include "support/call_model.hpp"

namespace kestrova::testing {

namespace {

using std::string;
using std::string_view;

// ---------------------------------------------------------------------------
// Reading the documents

struct Field {
  string key;
  // Text of the third table cell. `value` chooses its generator by it, and an empty or unknown
  // unit ends up as free text.
  string unit;
  // Second table cell; `countOf` and `pctOf` search its lower-cased text for phrases, so the
  // wording of a document decides which figures a column gets.
  string meaning;
};

// What a block's rows look like, as its document describes them.
struct Shape {
  // When set, each field becomes a row of its own with two columns, `labelKey` and `valueKey`,
  // instead of a column in each row.
  bool labelValue = false;
  std::vector<Field> fields;  // flat rows: the columns; label-value rows: the labels
  string labelKey;
  string valueKey = "#1";
  string note;              // the row-structure note that opens "## Output fields"
  std::set<string> blanks;  // fields the note says are normally empty
  bool realtime = false;
};

// The views point into `text`, which has to outlive them. Blank lines inside are kept, but a final
// newline adds no empty last line.
std::vector<string_view> splitLines(string_view text) {
  std::vector<string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<string> backticked(string_view s) {
  std::vector<string> out;
  for (;;) {
    size_t a = s.find('`');
    if (a == string_view::npos) break;
    size_t b = s.find('`', a + 1);
    if (b == string_view::npos) break;
    out.emplace_back(s.substr(a + 1, b - a - 1));
    s.remove_prefix(b + 1);
  }
  return out;
}

// Matches the rule under a table's header, such as `|---|:--:|`. The dash is required so that a
// row of empty cells is not taken for one.
bool isSeparatorRow(string_view t) {
  return t.starts_with('|') && t.find('-') != string_view::npos &&
         t.find_first_not_of("|-: ") == string_view::npos;
}

// The outer bars go first, otherwise they would add an empty cell at each end. The loop pushes
// before it tests, so the result has at least one cell and callers may read `cells[0]`.
std::vector<string_view> tableCells(string_view row) {
  std::vector<string_view> out;
  row = ov::trimSpace(row);
  if (row.starts_with('|')) row.remove_prefix(1);
  if (row.ends_with('|')) row.remove_suffix(1);
  for (;;) {
    size_t bar = row.find('|');
    out.push_back(ov::trimSpace(row.substr(0, bar)));
    if (bar == string_view::npos) break;
    row.remove_prefix(bar + 1);
  }
  return out;
}

// The keys a first table cell stands for: one backticked key, or a range of
// hour columns written "`0` … `23`" or "`0:00` … `23:00`".
std::vector<string> cellKeys(string_view cell) {
  std::vector<string> ticks = backticked(cell);
  if (ticks.empty()) return {string(cell)};
  bool range =
      ticks.size() == 2 && (cell.find("…") != string_view::npos || cell.find("...") != string_view::npos);
  if (!range) return {ticks[0]};
  // Splits a key into its leading number and the rest: `23:00` becomes 23 and `:00`. Reading at
  // most four digits keeps std::stoi within int.
  auto split = [](const string& t, int& n, string& rest) {
    size_t digits = 0;
    while (digits < t.size() && digits < 4 && t[digits] >= '0' && t[digits] <= '9') ++digits;
    if (digits == 0) return false;
    n = std::stoi(t.substr(0, digits));
    rest = t.substr(digits);
    return true;
  };
  int lo = 0, hi = 0;
  string loRest, hiRest;
  // Both ends must carry the same suffix and rise by at most 100; otherwise the two names are
  // returned as they stand.
  if (!split(ticks[0], lo, loRest) || !split(ticks[1], hi, hiRest) || loRest != hiRest || hi < lo ||
      hi - lo > 100)
    return ticks;
  std::vector<string> out;
  // `0:00` to `23:00` yields 24 keys, `0:00`, `1:00` and so on, with the numbers unpadded.
  for (int h = lo; h <= hi; ++h) out.push_back(base::cat(h, loRest));
  return out;
}

// The backticked name that follows `lead` in the note, if any.
string keyAfter(string_view note, string_view lead) {
  // Takes the first backticked name anywhere after `lead`, not just the next word; empty when the
  // lead or such a name is missing.
  size_t at = note.find(lead);
  if (at == string_view::npos) return {};
  std::vector<string> t = backticked(note.substr(at + lead.size()));
  return t.empty() ? string() : t[0];
}

// Walks the document once and keeps only the "## Output fields" section: its first plain line
// becomes the note and its table rows become fields. A section with several tables adds all their
// rows to one list.
Shape parseShape(string_view content) {
  Shape s;
  std::vector<string_view> ls = splitLines(content);
  bool inFields = false;
  for (size_t i = 0; i < ls.size(); ++i) {
    string_view t = ov::trimSpace(ls[i]);
    if (t.starts_with("## ")) {
      inFields = t == "## Output fields";
      continue;
    }
    if (!inFields || t.empty()) continue;
    if (!t.starts_with('|')) {
      if (s.note.empty() && !t.starts_with("**")) s.note = string(t);
      continue;
    }
    if (isSeparatorRow(t)) continue;
    std::vector<string_view> cells = tableCells(t);
    // A header row is known only by the separator below it, so this looks one line ahead; without
    // the check its titles would become fields.
    bool header = i + 1 < ls.size() && isSeparatorRow(ov::trimSpace(ls[i + 1]));
    if (header) {
      // "| Label (`All calls:`) | ..." or "| Key | ..." opens a label-value table.
      if (cells[0].starts_with("Label") || cells[0].starts_with("Key")) {
        s.labelValue = true;
        if (std::vector<string> k = backticked(cells[0]); !k.empty()) s.labelKey = k[0];
      }
      continue;
    }
    string unit = cells.size() >= 3 ? string(cells[2]) : string();
    string meaning = cells.size() >= 2 ? string(cells[1]) : string();
    for (string& k : cellKeys(cells[0])) {
      // `<formula title>` stands for columns the report's user names; a
      // live answer has real titles there, so the sample does too.
      if (k.starts_with('<') && k.ends_with('>')) {
        s.fields.push_back({"Calls per hour", unit, {}});
        s.fields.push_back({"Talk share", unit, {}});
      } else {
        s.fields.push_back({std::move(k), unit, meaning});
      }
    }
  }
  if (s.labelValue) {
    if (s.labelKey.empty()) s.labelKey = keyAfter(s.note, "label key");
    if (string v = keyAfter(s.note, "value key"); !v.empty()) s.valueKey = v;
  }
  // "`Queue`, `Agent` ... are normally empty strings": those names, within
  // the sentence that says so.
  if (size_t at = s.note.find("empty strings"); at != string::npos) {
    // Goes back to the last full stop before the phrase, so names in earlier sentences are not
    // blanked.
    size_t start = s.note.rfind(". ", at);
    start = start == string::npos ? 0 : start + 2;
    for (string& k : backticked(string_view(s.note).substr(start, at - start))) s.blanks.insert(std::move(k));
  }
  return s;
}

const std::map<string, Shape, std::less<>>& shapes() {
  // Built on first use and kept for the life of the program. The language lets one thread build it
  // while others wait, which matters because the server asks from several threads. emplace keeps
  // an existing entry, so a name in both catalogues keeps the shape from the first.
  static const std::map<string, Shape, std::less<>> all = [] {
    std::map<string, Shape, std::less<>> m;
    for (const ov::blockInfo& b : ov::blocksCatalog()) m.emplace(b.Name, parseShape(b.Content));
    for (const ov::blockInfo& b : ov::blocksRtCatalog()) {
      Shape s = parseShape(b.Content);
      s.realtime = true;
      m.emplace(b.Name, std::move(s));
    }
    // A document without a table of its own may point at the block whose
    // fields it shares ("with the fields of `DetailsDO.CallsOK`").
    for (auto& [name, s] : m) {
      if (!s.fields.empty()) continue;
      string other = keyAfter(s.note, "fields of");
      if (auto it = m.find(other); it != m.end() && it->first != name) s.fields = it->second.fields;
    }
    return m;
  }();
  return all;
}

// ---------------------------------------------------------------------------
// Producing values

uint64_t fnv1a(string_view s, uint64_t h = 1469598103934665603ull) {
  // Folds each byte in by XOR and multiply, wrapping on overflow. The unsigned char keeps bytes
  // above 127 from being sign-extended.
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

struct Rng {
  // The whole generator is this number: equal seeds give equal sequences, and a copy repeats what
  // the original would draw.
  uint64_t state;
  uint64_t next() {  // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  int64_t between(int64_t lo, int64_t hi) {  // inclusive
    return hi <= lo ? lo : lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
  }
};

// Wall-clock times are kept as seconds since 1970-01-01 00:00 of the same
// wall clock (no zone), which makes date arithmetic plain arithmetic.
struct Civil {
  int y, m, d, hh, mm, ss;
};

int64_t toSeconds(const Civil& c) {
  using namespace std::chrono;
  // A day past the month's end runs on into the next month: 2025-02-30 counts as 2 March.
  sys_days date = year{c.y} / month{static_cast<unsigned>(c.m)} / day{static_cast<unsigned>(c.d)};
  return int64_t{date.time_since_epoch().count()} * 86400 + c.hh * 3600 + c.mm * 60 + c.ss;
}

Civil toCivil(int64_t secs) {
  using namespace std::chrono;
  // Rounds down for times before 1970 as well: -1 gives day -1 with 86399 seconds left, which is
  // 23:59:59 of 31 December 1969.
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rest = secs - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return {int(ymd.year()),  int(unsigned(ymd.month())), int(unsigned(ymd.day())),
          int(rest / 3600), int(rest / 60 % 60),        int(rest % 60)};
}

// Accepts a form such as `2025-03-01.08:30:00` and nothing after it: `tail` exists to catch an
// extra character, which makes seven conversions instead of six. Empty text fails too, and `out`
// is written only on success.
bool parseRequestTime(const string& text, int64_t& out) {
  Civil c{};
  char tail = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d.%2d:%2d:%2d%c", &c.y, &c.m, &c.d, &c.hh, &c.mm, &c.ss, &tail) !=
      6)
    return false;
  if (c.m < 1 || c.m > 12 || c.d < 1 || c.d > 31 || c.hh > 23 || c.mm > 59 || c.ss > 60) return false;
  out = toSeconds(c);
  return true;
}

// The parameters are long, so ints passed in are widened and each placeholder in a pattern must be
// a `%ld` form. Unused arguments are ignored; text beyond 63 characters is cut.
string fmt(const char* pattern, long a, long b = 0, long c = 0, long d = 0, long e = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, a, b, c, d, e);
  return buf;
}

string dateText(int64_t secs) {
  Civil c = toCivil(secs);
  return fmt("%04ld-%02ld-%02ld", c.y, c.m, c.d);
}
string dateMinuteText(int64_t secs) {
  Civil c = toCivil(secs);
  return fmt("%04ld-%02ld-%02ld %02ld:%02ld", c.y, c.m, c.d, c.hh, c.mm);
}
string dateTimeText(int64_t secs) {
  Civil c = toCivil(secs);
  return dateText(secs) + fmt(" %02ld:%02ld:%02ld", c.hh, c.mm, c.ss);
}
string monthDayTimeText(int64_t secs) {
  Civil c = toCivil(secs);
  return fmt("%02ld/%02ld - %02ld:%02ld:%02ld", c.m, c.d, c.hh, c.mm, c.ss);
}
string timeOfDayText(int64_t secs) {
  Civil c = toCivil(secs);
  return fmt("%02ld:%02ld:%02ld", c.hh, c.mm, c.ss);
}
// Hours are not wrapped at a day: 100000 seconds reads `27:46:40`.
string hoursText(int64_t secs) { return fmt("%ld:%02ld:%02ld", secs / 3600, secs / 60 % 60, secs % 60); }
string minutesText(int64_t secs, bool padded) {
  return fmt(padded ? "%02ld:%02ld" : "%ld:%02ld", secs / 60, secs % 60);
}
string decimalText(Rng& r, long lo, long hi, int places) {  // lo and hi in whole units
  // Draws whole tenths or hundredths and places the point afterwards, avoiding floating point:
  // with two places, 217 becomes `2.17`. Any `places` other than 1 means two.
  long scale = places == 1 ? 10 : 100;
  long v = r.between(lo * scale, hi * scale);
  return places == 1 ? fmt("%ld.%01ld", v / scale, v % scale) : fmt("%ld.%02ld", v / scale, v % scale);
}

// Monday is index 0; the weekday tallies in `documentedSampleRows` use the same numbering.
const char* const kDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// `textValue` indexes this list with a remainder of 6, so it needs at least six entries; the two
// code tables below have the same need.
const std::vector<string> kAgents = {"Agent 101 (Anna Rossi)",   "Agent 102 (Marco Bianchi)",
                                     "Agent 103 (Giulia Conti)", "Agent 104 (Luca Ferrari)",
                                     "Agent 105 (Sara Romano)",  "Agent 106 (Paolo Greco)"};
const std::vector<string> kDefaultQueues = {"300", "301"};

// Pause codes with description and billable flag; call outcome codes.
struct Code {
  const char *code, *description, *billable;
};
const Code kPauseCodes[] = {{"10", "Lunch break", "No"},    {"11", "Training", "Yes"},
                            {"12", "Back office", "Yes"},   {"13", "Team meeting", "Yes"},
                            {"14", "Personal break", "No"}, {"15", "Technical issue", "No"}};
const Code kOutcomeCodes[] = {{"S01", "Sale", ""},           {"C01", "Contact, call back", ""},
                              {"N01", "Not interested", ""}, {"I01", "Information given", ""},
                              {"W01", "Wrong number", ""},   {"S02", "Upsell", ""}};

// Plausible texts for the named, free-text fields; rows take them in turn.
const std::map<string, std::vector<string>, std::less<>>& textChoices() {
  static const std::map<string, std::vector<string>, std::less<>> m = {
      {"Area code", {"02", "06", "011", "051", "081", "055"}},
      {"Call direction", {"Inbound"}},
      {"Agent filter", {"-"}},
      {"Classification", {"Internal user", "PSTN", "External", "Guest", "Federated", "Bot"}},
      {"Client", {"Acme S.p.A.", "Globex Ltd", "Initech", "Umbrella Srl", "Stark Retail", "Wayne Logistics"}},
      {"Custom group", {"Premium customers", "Retail", "Corporate", "Public sector", "Partners", "Other"}},
      {"DNIS", {"800100200", "800100300", "0240001000", "0640002000", "800100400", "0110003000"}},
      {"Direction", {"Inbound", "Outbound"}},
      {"Domain",
       {"contoso.com", "fabrikam.com", "partner.example.org", "northwind.it", "tailspin.eu", "adatum.net"}},
      {"Exit key", {"0", "9", "#", "*", "1", "2"}},
      {"Goal",
       {"Self-service payment", "Opening hours", "Callback booked", "Order status", "Balance enquiry",
        "Address change"}},
      {"Group", {"First level", "Second level", "Supervisors", "Back office", "Night shift", "Outbound"}},
      {"IVR", {"1 - Sales", "2 - Support", "3 - Billing", "9 - Operator", "1 - Sales", "2 - Support"}},
      {"IVR path",
       {"Main menu > Sales", "Main menu > Support", "Main menu > Billing > Invoices",
        "Main menu > Support > Outages", "Main menu > Operator", "Main menu > Billing > Payments"}},
      {"IVR selection",
       {"1 - Sales", "2 - Support", "3 - Billing", "9 - Operator", "0 - Repeat", "* - Back"}},
      {"Last outcome", {"Sale", "Contact, call back", "Not interested", "Information given", "", "Upsell"}},
      {"Level", {"1", "2", "1", "3", "2", "1"}},
      {"Location", {"Milan", "Rome", "Remote", "Turin", "Naples", "Bologna"}},
      {"Service group",
       {"Sales team", "Support team", "Billing team", "Retention team", "VIP desk", "Outbound"}},
      {"Skill", {"English", "German", "Technical", "French", "Billing", "-"}},
      {"Tag", {"Campaign A", "Campaign B", "VIP", "Renewals", "Complaints", "Web callback"}},
      {"Transferred to",
       {"Queue 302", "Agent 104 (Luca Ferrari)", "0612345678", "Queue 305", "Queue 300",
        "Agent 106 (Paolo Greco)"}},
      {"State", {"To recall", "Recalled", "Not recallable"}},
  };
  return m;
}

const std::vector<string>& causesFor(string_view block) {
  static const std::vector<string> answered = {"Caller", "Agent", "Transfer"};
  static const std::vector<string> lost = {"Caller hung up", "Timeout", "Exit key", "Full queue"};
  static const std::vector<string> ring = {"No answer", "Busy", "Rejected", "Unreachable"};
  if (block.find("Acd") != string_view::npos) return ring;
  if (block.starts_with("KoDO.") || block.find("KO") != string_view::npos) return lost;
  return answered;
}

const std::vector<string>& typesFor(string_view block) {
  static const std::vector<string> teams = {"External", "Guest", "Federated"};
  static const std::vector<string> outcome = {"Sale", "Contact", "Other"};
  return block.starts_with("TeamsDO.") ? teams : outcome;
}

const std::vector<string>& statusesFor(string_view block) {
  static const std::vector<string> calls = {"Waiting", "Talking", "Waiting", "IVR"};
  static const std::vector<string> agents = {"Ready", "On call", "On pause", "Ready", "On call", "Wrap-up"};
  return block.find("Calls") != string_view::npos ? calls : agents;
}

// Everything one call of `documentedSampleRows` needs to produce values. `block` and `shape` are
// references, so a Context must not outlive that call.
struct Context {
  const string& block;
  const Shape& shape;
  std::vector<string> queues;  // the requested ones, or the demo's own when none came
  int64_t from = 0, to = 0;    // the period, wall clock
  int64_t nowWall = 0;         // now, local wall clock
  int64_t nowEpoch = 0;        // now, Unix time
  Rng rng;
  bool pauses = false;  // codes are pause codes, not outcome codes
};

string queueList(const Context& c) {
  string out;
  for (const string& q : c.queues) out += (out.empty() ? "" : ", ") + q;
  return out;
}

// A value for a free-text field (units "—", "text", "string").
string textValue(Context& c, string_view key, size_t i, const Row& row) {
  if (key.ends_with(':')) key.remove_suffix(1);  // labels of the summary panels
  const size_t n6 = i % 6;
  if (key == "Agent") {
    // "(first row is the all-agents aggregate)"
    if (c.shape.note.find("all-agents aggregate") == string::npos) return kAgents[n6];
    return i == 0 ? "All" : kAgents[(i - 1) % 6];
  }
  if (key == "Queue") return c.queues[i % c.queues.size()];
  if (key == "Queues" || key == "Queue(s)") return queueList(c);
  if (key == "Caller") return base::cat("3", 40 + c.rng.between(0, 9), c.rng.between(1000000, 9999999));
  if (key == "Case") return base::cat("CASE-", 1040 + i);
  // Code, description and billable use the same index, so in a pause table the cells of one row
  // describe one code.
  if (key == "Code") return (c.pauses ? kPauseCodes : kOutcomeCodes)[n6].code;
  if (key == "Description") return (c.pauses ? kPauseCodes : kOutcomeCodes)[n6].description;
  if (key == "Billable") return kPauseCodes[n6].billable;
  if (key == "Cause") return causesFor(c.block)[i % causesFor(c.block).size()];
  if (key == "Type") return typesFor(c.block)[i % typesFor(c.block).size()];
  if (key == "Status") return statusesFor(c.block)[i % statusesFor(c.block).size()];
  if (key == "Pause") {
    // Depends on the row built so far: it finds a status only if that column comes before this
    // one, and otherwise the pause stays empty.
    auto st = row.find("Status");
    return st != row.end() && st->second == "On pause" ? string("10 - Lunch break") : string();
  }
  if (key == "Wait") return base::cat("Within ", 20 * (i + 1), " s.");
  if (key == "Recall within") {
    static const char* const bands[] = {"1 h", "4 h", "8 h", "24 h", "48 h", "7 days"};
    return base::cat("Within ", bands[n6]);
  }
  if (key == "Tag" && c.shape.note.find("leading all-calls row") != string::npos && i < 2)
    return i == 0 ? "" : "-";
  if (auto it = textChoices().find(key); it != textChoices().end()) return it->second[i % it->second.size()];
  // Unknown fields get their own name and the row number, so a new document still yields filled
  // cells.
  return base::cat(key, " ", i + 1);
}

// A point inside the period (or earlier today, for the real-time page).
int64_t inPeriod(Context& c) { return c.rng.between(c.from, c.to); }

// Turns a field's unit into a value of that form. Tests run from narrow to wide: `count (decimal)`
// and `count/h` must be met before the `count` prefix that would swallow them. `rowLabel` marks
// the first column, whose counts, hours and dates step with the row index instead of being drawn.
string value(Context& c, const Field& f, size_t i, bool rowLabel, const Row& row) {
  const string& u = f.unit;
  const string& k = f.key;
  const bool rt = c.shape.realtime;
  if (k == "Period start:") return dateMinuteText(c.from);
  if (k == "Period end:") return dateMinuteText(c.to);

  if (u.starts_with("%")) return decimalText(c.rng, 1, 99, 1);
  if (u == "count (decimal)") return decimalText(c.rng, 1, 9, 1);
  if (u == "count/h" || u == "rate") return decimalText(c.rng, 2, 30, 1);
  if (u.starts_with("count")) {
    if (rowLabel) return base::cat(i + 1);  // queue position, number of stints, cluster size
    if (k.find("agents") != string::npos) return base::cat(c.rng.between(1, 12));
    return base::cat(c.rng.between(0, 60));
  }
  if (u == "steps/h") return decimalText(c.rng, 0, 6, 1);
  if (u.starts_with("ratio")) return decimalText(c.rng, 1, 3, 2);
  if (u == "number") return decimalText(c.rng, 0, 9, 2);
  if (u == "H:MM:SS" || u == "H:mm:ss" || u.starts_with("H:MM:SS /"))
    return hoursText(c.rng.between(60, 9 * 3600));
  if (u == "H") return hoursText(c.rng.between(3600, 40 * 3600));
  if (u == "HH:MM:SS" || u == "HH:mm:ss") {
    // A real-time clock time lies within the last three hours but not before the period starts,
    // which by default is today's midnight.
    if (rt) return timeOfDayText(std::max(c.from, c.nowWall - c.rng.between(0, 3 * 3600)));
    return timeOfDayText(c.rng.between(8 * 3600, 19 * 3600));
  }
  if (u.starts_with("mm:ss")) return minutesText(c.rng.between(5, 12 * 60), true);
  if (u == "m:ss") return minutesText(c.rng.between(5, 12 * 60), false);
  if (u == "s.") return base::cat(c.rng.between(5, 3 * 3600));
  if (u == "HH:MM") {
    // Row 0 is 08:00, matching `kFirstHour`, the hour whose calls the first hourly tally collects.
    if (rowLabel) return fmt("%02ld:00", long((8 + i) % 24));
    return fmt("%02ld:%02ld", c.rng.between(8, 18), c.rng.between(0, 3) * 15);
  }
  if (u == "YYYY-MM-DD") return dateText(rowLabel ? c.from + int64_t(i) * 86400 : inPeriod(c));
  if (u == "YYYY-MM-DD HH:MM") return dateMinuteText(inPeriod(c));
  if (u == "datetime") return dateTimeText(c.nowWall);
  if (u.starts_with("MM/DD") || u.starts_with("MM/dd")) return monthDayTimeText(inPeriod(c));
  if (u.starts_with("Unix epoch")) return base::cat(c.nowEpoch - c.rng.between(0, 3 * 3600));
  if (u.find("Monday") != string::npos) return kDays[i % 7];
  return textValue(c, k, i, row);
}

bool perQueue(const string& note) {
  string lower = note;
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  const string_view lead = "one row per queue";
  size_t at = lower.find(lead);
  if (at == string::npos) return false;
  string_view after = string_view(lower).substr(at + lead.size());
  // Refuses longer phrases that begin the same way: "one row per queue position" does not mean a
  // row for each queue.
  return !after.starts_with(" position") && !after.starts_with(" tag") && !after.starts_with("s");
}

// ---------------------------------------------------------------------------
// The model's figures: counts, shares and times that agree with each other

string lowerText(string_view s) {
  string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return out;
}

bool has(const string& text, string_view part) { return text.find(part) != string::npos; }

// Lets `Service level:` and `Service level` match the same name in the rules below.
string bareKey(string_view key) { return string(key.ends_with(':') ? key.substr(0, key.size() - 1) : key); }

// What a block's rows divide the period's calls by.
enum class Dim { Queue, Day, Weekday, Hour, Threshold, Split };

// The count of a tally that a count column holds; None for the counts the
// model does not cover (positions, sessions, pauses...), which stay random.
// Rings are the ACD's offers to agents: every answered call was picked up
// once, and some rings went unanswered before that.
enum class Count { None, Offered, Answered, Lost, InSla, Sales, Contacts, Rings, RingsMissed };

// `bothKinds`: the block has columns of answered and of lost calls, whose
// sum its `N. calls` is.
Count countOf(const Field& f, string_view block, bool bothKinds = false) {
  const string key = bareKey(f.key), m = lowerText(f.meaning);
  if (key == "Ans." || key == "Answered calls" || key == "Answered attempts") return Count::Answered;
  if (key == "N. attempts" || key == "ACD attempts") return Count::Rings;
  if (key == "Not ans." || key == "Unanswered attempts") return Count::RingsMissed;
  if (key == "Lost" || key == "Lost calls" || key == "Number of unanswered calls") return Count::Lost;
  if (key == "Ans. in SLA") return Count::InSla;
  if (key == "Sales") return Count::Sales;
  if (key == "Contacts") return Count::Contacts;
  if (key != "N. calls") return Count::None;
  if (bothKinds) return Count::Offered;
  // Must come before the test for "lost": "answered and lost" contains that word but means the
  // sum.
  if (has(m, "answered and lost") || has(m, "offered") || has(m, "all queued") || has(m, "entered"))
    return Count::Offered;
  if (has(m, "lost") || has(m, "unanswered") || has(m, "not answered")) return Count::Lost;
  // Otherwise the calls an agent handled (outcomes, tags, transfers), or
  // the lost ones in the lost-call family.
  return block.starts_with("KoDO.") ? Count::Lost : Count::Answered;
}

int64_t countFrom(const Tally& t, Count c) {
  switch (c) {
    case Count::Offered: return t.offered;
    case Count::Answered: return t.answered;
    case Count::Lost: return t.lost;
    case Count::InSla: return t.inSla;
    // Sales are 22% and contacts 48% of the answered calls, so sales cannot exceed contacts: 50
    // answered calls give 11 and 24.
    case Count::Sales: return t.answered * 22 / 100;
    case Count::Contacts: return t.answered * 48 / 100;
    // With 50 answered and 6 lost calls this is 50 + 10 + 3 = 63 rings, of which 13 were missed;
    // rings less missed rings is the answered count.
    case Count::Rings: return t.answered + t.answered / 5 + t.lost / 2;
    case Count::RingsMissed: return t.answered / 5 + t.lost / 2;
    case Count::None: break;
  }
  return 0;
}

// How a percentage column is worked out.
enum class Pct {
  Random,        // a figure the model does not cover (occupancy, availability...)
  Share,         // the nearest count column before it, over that column's sum
  RunningShare,  // the same, summed down the rows
  CumulativeOf,  // a cumulative count column over the calls it counts
  Ratio,         // two counts of the row's own tally
};

struct PctRule {
  Pct kind = Pct::Random;
  Count num = Count::None, den = Count::None;
};

// Exact names and fixed phrases decide first and cumulative shares next, ahead of the looser
// "share of" test. What matches nothing stays Random and is drawn by `value`.
PctRule pctOf(const Field& f) {
  const string key = bareKey(f.key), m = lowerText(f.meaning);
  if (key == "% Ans." || key == "% answered" || m.starts_with("answered calls as a share"))
    return {Pct::Ratio, Count::Answered, Count::Offered};
  if (key == "% Lost" || key == "% lost" || m.starts_with("lost calls as a share"))
    return {Pct::Ratio, Count::Lost, Count::Offered};
  if (key == "% SLA" || key == "Service level") return {Pct::Ratio, Count::InSla, Count::Offered};
  if (key == "% Sales") return {Pct::Ratio, Count::Sales, Count::Answered};
  if (key == "% Contacts") return {Pct::Ratio, Count::Contacts, Count::Answered};
  if (key == "Conv. %" || key == "Conversion rate") return {Pct::Ratio, Count::Sales, Count::Contacts};
  if (m.starts_with("picked-up rings as a share")) return {Pct::Ratio, Count::Answered, Count::Rings};
  if (has(m, "cumulative"))
    return {Pct::CumulativeOf, Count::None, has(m, "answered and lost") ? Count::Offered : Count::None};
  if (key == "Cumul. %") return {Pct::RunningShare};
  if (m.starts_with("share of") && !has(m, "agent's") && !has(m, "time")) return {Pct::Share};
  return {};
}

// Tenths of a per cent, rounded.
string percentText(int64_t num, int64_t den, bool dashWhenNone) {
  // Nothing to divide by gives a dash or `0.0`, at the caller's choice.
  if (den <= 0) return dashWhenNone ? "-" : "0.0";
  // Works in integers and adds half the divisor to round: 2 of 3 is 2001 / 3 = 667 tenths, written
  // `66.7`.
  int64_t tenths = (num * 1000 + den / 2) / den;
  return fmt("%ld.%ld", long(tenths / 10), long(tenths % 10));
}

// Of the calls within threshold i (of n), the share answered or lost within
// it: rising towards, but never past, all of them.
int64_t withinThreshold(int64_t calls, size_t i) {
  int64_t notYet = calls;
  // Each threshold leaves 45% of the calls still open, rounded down: 100 calls leave 45, 20 and 9,
  // so 55, 80 and 91 are within the first three. The result does not fall as `i` grows, which
  // keeps Delta from going negative.
  for (size_t k = 0; k <= i; ++k) notYet = notYet * 45 / 100;
  return calls - notYet;
}

// Seconds for the time columns the model covers, or -1.
int64_t modelSeconds(const Field& f, const Tally& t, bool lostCalls) {
  // Goes by the column's name, not its unit, except for the sums below. Callers test for a result
  // of 0 or more, since 0 is a real answer for a period without calls.
  const string key = bareKey(f.key);
  auto avg = [](int64_t sum, int64_t n) { return n > 0 ? (sum + n / 2) / n : 0; };
  const bool both = has(lowerText(f.meaning), "answered and lost") || has(lowerText(f.meaning), "any call");
  const int64_t avgWait = both        ? avg(t.waitAnswered + t.waitLost, t.offered)
                          : lostCalls ? avg(t.waitLost, t.lost)
                                      : avg(t.waitAnswered, t.answered);
  const int64_t avgTalk = avg(t.talk, t.answered);
  if (key == "Avg. wait" || key == "Average wait" || key == "Average wait before disconnection")
    return avgWait;
  if (key == "Max wait") return std::max(avgWait, t.maxWait);
  if (key == "Avg. talk" || key == "Average call length") return avgTalk;
  // Set at two and a half times the average: 120 seconds gives 300.
  if (key == "Max talk") return t.answered ? avgTalk + avgTalk * 3 / 2 : 0;
  // Sums only where the unit can hold them: in a one-call row `Talk time`
  // is that call's, which the model does not draw.
  if (!f.unit.starts_with("H")) return -1;
  if (key == "Total wait time") return lostCalls ? t.waitLost : t.waitAnswered;
  if (key == "Talk time" || key == "Total call length") return t.talk;
  return -1;
}

string secondsText(const string& unit, int64_t secs) {
  if (unit.starts_with("mm:ss")) return minutesText(secs, true);
  if (unit == "m:ss") return minutesText(secs, false);
  if (unit == "s.") return base::cat(secs);
  return hoursText(secs);
}

// Rings per answered call, to two decimals.
string ringsPerCall(const Tally& t) {
  if (t.answered == 0) return "-";
  // 63 rings over 50 calls is (6300 + 25) / 50 = 126 hundredths, written `1.26`.
  int64_t hundredths = (countFrom(t, Count::Rings) * 100 + t.answered / 2) / t.answered;
  return fmt("%ld.%02ld", long(hundredths / 100), long(hundredths % 100));
}

// Agents of a queue right now, for the real-time page: they split into
// ready, on a call and in pause.
struct Agents {
  // `ready`, `onCall` and `onPause` add up to `total`; `talking` is at most `onCall`.
  int64_t total, ready, onCall, onPause, talking, waiting;
};

Agents agentsNow(const string& queue, int64_t minute) {
  // Seeded by queue and minute alone, so different blocks asked within the same minute show the
  // same agents, and the figures move on with the next minute.
  Rng r{fnv1a(base::cat(queue, "#", minute))};
  Agents a{};
  a.total = r.between(3, 12);
  a.onCall = r.between(0, a.total);
  // At most half of those not on a call pause, so `ready` is 0 only when all agents are on calls.
  // With 8 agents and 5 on calls, 0 or 1 pause and 3 or 2 are ready.
  a.onPause = r.between(0, (a.total - a.onCall) / 2);
  a.ready = a.total - a.onCall - a.onPause;
  a.talking = r.between(0, a.onCall);
  a.waiting = a.ready > 0 ? r.between(0, 1) : r.between(0, 6);
  return a;
}

}  // namespace

// Builds a block's answer from its documented shape: settle the period, gather the calls of its
// hours, divide them among the rows, fill the cells, and work out percentages last. What the call
// model covers comes from the tallies, so columns agree; most other values are drawn from the
// seeded generator or taken from fixed lists. Label-value blocks return earlier, since all their
// rows describe the same total.
std::vector<Row> documentedSampleRows(const string& block, const std::vector<string>& queues,
                                      const string& from, const string& to) {
  auto it = shapes().find(block);
  if (it == shapes().end()) throw FakeOrvalis::UnknownBlock("Unknown data block " + block);
  const Shape& s = it->second;

  string joined;
  for (const string& q : queues) joined += q + "|";
  // The seed is made of the request alone, so the same request draws the same numbers again.
  // Values taken from the current time still change between calls.
  Rng rng{fnv1a(base::cat(block, "\n", joined, "\n", from, "\n", to))};
  Context c{block, s, queues.empty() ? kDefaultQueues : queues, 0, 0, 0, 0, rng, false};
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  c.nowEpoch = now;
  c.nowWall = toSeconds({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                         std::min(local.tm_sec, 59)});
  // A missing or malformed start means today's midnight.
  if (!parseRequestTime(from, c.from)) c.from = c.nowWall - c.nowWall % 86400;
  // Without a usable end, real-time blocks and requests with no start run up to now; otherwise the
  // period is 24 hours less a second from the start.
  if (!parseRequestTime(to, c.to)) c.to = s.realtime || from.empty() ? c.nowWall : c.from + 86399;
  // A reversed period shrinks to its start, so the ranges and day counts below cannot turn
  // negative.
  if (c.to < c.from) c.to = c.from;
  for (const Field& f : s.fields)
    c.pauses = c.pauses || f.key.find("pause") != string::npos || f.key.find("Pause") != string::npos;
  c.pauses = c.pauses || block.find("Paus") != string::npos || block.find("Activ") != string::npos;

  std::vector<Row> rows;
  // A known block without documented fields answers with no rows, not with an error; code below
  // relies on at least one field.
  if (s.fields.empty()) return rows;

  // Every hour of every queue of the period, each counted once: the rows of
  // any block are sums of these, so the blocks of one answer agree.
  const int64_t firstDay = c.from / 86400, lastDay = c.to / 86400;
  // One request names many blocks over the same hours: the hours with
  // calls are drawn once per request and thread, then summed per block.
  struct Cell {
    size_t queue;
    int64_t day;
    int hour;
    Tally calls;
  };
  struct Hours {
    string request;
    std::vector<Cell> cells;
  };
  // One cache per thread needs no lock. It holds the latest request only, so a different one
  // replaces it.
  thread_local Hours hours;
  // Uses the settled bounds, not the raw texts, and leaves the block out so that all blocks of a
  // request can share the cells. A period ending now changes this key each second.
  const string request = base::cat(joined, "\n", c.from, "\n", c.to);
  if (hours.request != request) {
    hours.request = request;
    hours.cells.clear();
    for (size_t q = 0; q < c.queues.size(); ++q)
      for (int64_t day = firstDay; day <= lastDay; ++day)
        for (int h = 0; h < 24; ++h) {
          int64_t start = day * 86400 + h * 3600;
          // An hour that the period only touches counts in full: a start of 08:30 keeps the whole
          // hour from 08:00.
          if (start + 3599 < c.from || start > c.to) continue;
          if (Tally t = hourOfCalls(c.queues[q], day, h); t.offered > 0)
            hours.cells.push_back({q, day, h, t});
        }
  }
  auto eachHour = [&](auto&& visit) {
    for (const Cell& cell : hours.cells) visit(cell.queue, cell.day, cell.hour, cell.calls);
  };
  Tally total;
  eachHour([&](size_t, int64_t, int, const Tally& t) { total += t; });
  const bool lostCalls = block.starts_with("KoDO.") || has(lowerText(s.note), "lost call");

  if (s.labelValue) {
    for (size_t i = 0; i < s.fields.size(); ++i) {
      const Field& f = s.fields[i];
      Row r;
      string v;
      PctRule pr = f.unit.starts_with("%") ? pctOf(f) : PctRule{};
      // A panel may hold both kinds of calls in sections: each label says which.
      const string m = lowerText(f.meaning);
      const bool lostLabel = has(m, "hang-up") || has(m, "lost") || has(m, "disconnection") ||
                             (block.starts_with("KoDO.") && !has(m, "answer"));
      int64_t secs = modelSeconds(f, total, lostLabel);
      // Modelled figures are tried first, and `value` fills what is left. Only Ratio percentages
      // work here, since the other kinds need a column of counts. The `—` unit marks free text,
      // which a matching name must not turn into a time.
      if (f.unit == "count" && countOf(f, block) != Count::None)
        v = base::cat(countFrom(total, countOf(f, block)));
      else if (pr.kind == Pct::Ratio)
        v = percentText(countFrom(total, pr.num), countFrom(total, pr.den), f.unit != "%");
      else if (secs >= 0 && f.unit != "—")
        v = secondsText(f.unit, secs);
      else if (f.key == "Attempts per answered call:")
        v = ringsPerCall(total);
      else
        v = value(c, f, i, false, r);
      r[s.valueKey] = std::move(v);
      r[s.labelKey] = f.key;
      rows.push_back(std::move(r));
    }
    return rows;
  }

  // The rows and the calls each stands for.
  Dim dim = Dim::Split;
  const string& firstUnit = s.fields.front().unit;
  if (perQueue(s.note))
    dim = Dim::Queue;
  else if (firstUnit == "YYYY-MM-DD")
    dim = Dim::Day;
  else if (firstUnit.find("Monday") != string::npos)
    dim = Dim::Weekday;
  else if (firstUnit == "HH:MM")
    dim = Dim::Hour;
  // A cumulative column overrides the choices above, as its rows are thresholds over the same
  // calls.
  for (const Field& f : s.fields)
    if (has(lowerText(f.meaning), "(cumulative)")) dim = Dim::Threshold;

  bool answeredColumn = false, lostColumn = false;
  for (const Field& f : s.fields) {
    answeredColumn =
        answeredColumn || (f.unit == "count" && countOf(f, block) == Count::Answered && f.key != "N. calls");
    lostColumn = lostColumn || (f.unit == "count" && countOf(f, block) == Count::Lost && f.key != "N. calls");
  }
  const bool bothKinds = answeredColumn && lostColumn;

  constexpr int kFirstHour = 8, kHours = 12;  // the hours the model's queues are open
  // The draw happens even when a fixed count replaces it below, which keeps later draws at the
  // same place in the sequence.
  size_t n = static_cast<size_t>(c.rng.between(2, 6));
  if (s.note.starts_with("Exactly three rows")) n = 3;
  // Counts the queues named in the request, so one that names none gets no rows from a per-queue
  // block.
  if (dim == Dim::Queue) n = queues.size();
  if (dim == Dim::Day) n = static_cast<size_t>(lastDay - firstDay + 1);
  if (dim == Dim::Weekday) n = 7;
  if (dim == Dim::Hour) n = kHours;
  // "All" agents or the all-calls tag row come first and hold the whole.
  const bool aggregateFirst =
      dim == Dim::Split && (has(s.note, "all-agents aggregate") || has(s.note, "leading all-calls row"));
  if (aggregateFirst) n = std::max<size_t>(n, 3);

  std::vector<Tally> tallies(n);
  if (dim == Dim::Queue || dim == Dim::Day || dim == Dim::Weekday || dim == Dim::Hour) {
    eachHour([&](size_t q, int64_t day, int h, const Tally& t) {
      // Day 0, 1 January 1970, was a Thursday: (0 + 10) % 7 = 3, its place in `kDays`. Adding 10
      // also keeps the sum positive for days before 1970. An hour before `kFirstHour` wraps to a
      // huge index, which the check below drops.
      size_t at = dim == Dim::Queue     ? q
                  : dim == Dim::Day     ? size_t(day - firstDay)
                  : dim == Dim::Weekday ? size_t((day % 7 + 10) % 7)
                                        : size_t(h - kFirstHour);
      if (at < n) tallies[at] += t;
    });
  } else if (dim == Dim::Threshold) {
    // Each row starts from all the calls; the row index then tells `withinThreshold` how many of
    // them to show.
    std::fill(tallies.begin(), tallies.end(), total);
  } else {
    const size_t first = aggregateFirst ? 1 : 0;
    if (aggregateFirst) tallies[0] = total;
    const uint64_t seed = c.rng.next();
    for (size_t i = first; i < n; ++i) {
      Tally& t = tallies[i];
      t.answered = splitPart(total.answered, seed, i - first, n - first);
      t.lost = splitPart(total.lost, seed, i - first, n - first);
      // Summed from the parts, so answered and lost shares are measured against the calls this row
      // shows.
      t.offered = t.answered + t.lost;
      // The two are split separately, so the cap stops a row from having more calls in SLA than
      // answered.
      t.inSla = std::min(t.answered, splitPart(total.inSla, seed, i - first, n - first));
      // Times follow the row's share of the calls, which keeps averages close to the whole: 600
      // seconds over 20 calls gives a row of 5 calls 150 seconds, still 30 each.
      t.waitAnswered = total.answered ? total.waitAnswered * t.answered / total.answered : 0;
      t.waitLost = total.lost ? total.waitLost * t.lost / total.lost : 0;
      t.talk = total.answered ? total.talk * t.answered / total.answered : 0;
      // Rows get 60 to 100% of the longest wait, so none exceeds the period's.
      t.maxWait = t.offered ? total.maxWait * c.rng.between(60, 100) / 100 : 0;
    }
  }

  for (size_t i = 0; i < n; ++i) {
    Row r;
    const Tally& t = tallies[i];
    // `c.queues` holds the defaults when none were named, so the remainder is never taken by zero.
    const Agents agents = agentsNow(c.queues[i % c.queues.size()], c.nowEpoch / 60);
    // Remembers which calls the latest cumulative column counted, for the Delta column after it;
    // reset for each row.
    Count cumulative = lostCalls ? Count::Lost : Count::Answered;
    for (size_t col = 0; col < s.fields.size(); ++col) {
      const Field& f = s.fields[col];
      const string m = lowerText(f.meaning);
      string v;
      if (s.blanks.count(f.key)) {
        v.clear();
      } else if (col == 0) {
        v = value(c, f, i, true, r);
      } else if (f.unit == "count" && has(m, "(cumulative)")) {
        cumulative = countOf(f, block) == Count::Lost || has(m, "lost") ? Count::Lost : Count::Answered;
        v = base::cat(withinThreshold(countFrom(t, cumulative), i));
      } else if (f.unit == "count" && f.key == "Delta") {
        // The step of the cumulative column before it.
        int64_t calls = countFrom(t, cumulative);
        // For 100 calls the steps are 55, 25 and 11, which add up to the cumulative 91.
        v = base::cat(withinThreshold(calls, i) - (i ? withinThreshold(calls, i - 1) : 0));
      } else if (f.unit == "count" && countOf(f, block, bothKinds) != Count::None) {
        v = base::cat(countFrom(t, countOf(f, block, bothKinds)));
      } else if (f.unit == "count" && s.realtime && dim == Dim::Queue &&
                 (f.key == "N. agents" || f.key == "Ready" || f.key == "On call" || f.key == "On pause" ||
                  f.key == "Waiting" || f.key == "Talking")) {
        const int64_t k = f.key == "N. agents"  ? agents.total
                          : f.key == "Ready"    ? agents.ready
                          : f.key == "On call"  ? agents.onCall
                          : f.key == "On pause" ? agents.onPause
                          : f.key == "Waiting"  ? agents.waiting
                                                : agents.talking;
        v = base::cat(k);
      } else if (f.key == "Attempts/call") {
        v = ringsPerCall(t);
      } else if (int64_t secs = modelSeconds(f, t, lostCalls); secs >= 0 && f.unit != "—") {
        v = secondsText(f.unit, secs);
      } else if (!f.unit.starts_with("%") || pctOf(f).kind == Pct::Random) {
        // Modelled percentages skip this branch and leave an empty cell for the second pass.
        v = value(c, f, i, false, r);
      }
      // Stored at once, because a later column's `value` may read it, as the pause does with the
      // status.
      r[f.key] = std::move(v);
    }
    rows.push_back(std::move(r));
  }

  // Percentages last: a share needs its column's sum over all the rows.
  for (size_t col = 1; col < s.fields.size(); ++col) {
    const Field& f = s.fields[col];
    if (!f.unit.starts_with("%") || s.blanks.count(f.key)) continue;
    const PctRule pr = pctOf(f);
    if (pr.kind == Pct::Random) continue;
    const bool dash = f.unit != "%";
    // The nearest count column before this one (a cumulative one for a
    // cumulative share).
    const Field* counted = nullptr;
    // Scans left from the column before, stopping at column 1, since column 0 is the row label and
    // not a count.
    for (size_t k = col; k-- > 1 && !counted;)
      if (s.fields[k].unit == "count" &&
          (pr.kind != Pct::CumulativeOf || has(lowerText(s.fields[k].meaning), "cumulative")))
        counted = &s.fields[k];
    int64_t sum = 0;
    // The aggregate row is left out, or the whole would be counted twice. std::stoll throws on
    // empty text, so the counted column must hold digits here.
    if (counted)
      for (size_t i = aggregateFirst ? 1 : 0; i < n; ++i) sum += std::stoll(rows[i].at(counted->key));
    int64_t running = 0;
    for (size_t i = 0; i < n; ++i) {
      int64_t own = counted ? std::stoll(rows[i].at(counted->key)) : 0;
      if (!(aggregateFirst && i == 0)) running += own;
      string& v = rows[i][f.key];
      switch (pr.kind) {
        case Pct::Ratio:
          // Taken from the tally, so a ratio works even if the block does not show the two counts.
          v = percentText(countFrom(tallies[i], pr.num), countFrom(tallies[i], pr.den), dash);
          break;
        case Pct::Share: v = percentText(own, sum, dash); break;
        // Counts of 10, 30 and 60 give 10.0, 40.0 and 100.0; the aggregate row shows the full sum.
        case Pct::RunningShare: v = percentText(aggregateFirst && i == 0 ? sum : running, sum, dash); break;
        case Pct::CumulativeOf: {
          // The base comes from the column's own meaning, then from the counted column, then from
          // the block's family. 55 calls within the first threshold of 100 give 55.0.
          Count base = pr.den != Count::None                                ? pr.den
                       : counted && countOf(*counted, block) == Count::Lost ? Count::Lost
                       : lostCalls                                          ? Count::Lost
                                                                            : Count::Answered;
          v = percentText(own, countFrom(tallies[i], base), dash);
          break;
        }
        case Pct::Random: break;
      }
    }
  }
  return rows;
}

}  // namespace kestrova::testing
