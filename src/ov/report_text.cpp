#include "ov/report_text.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <string_view>
#include <utility>
#include <vector>

#include "base/large_string.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "ov/tsv.hpp"

namespace kestrova::ov {
namespace {

constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // …

// One block as the first pass wrote it: where its rows start in that text
// and where each row written ends. A block cut short in that pass holds
// more rows than it has ends for.
struct Block {
  std::string_view name;
  const json::RowList* rows = nullptr;
  size_t rowsStart = 0;
  std::vector<size_t> ends;

  size_t count() const { return rows->isNull() ? 0 : rows->size(); }
  // Row j's bytes, with the separator ahead of it.
  size_t cost(size_t j) const { return ends[j] - (j ? ends[j - 1] : rowsStart); }
  std::string_view kept(std::string_view written, size_t k) const {
    return k ? written.substr(rowsStart, ends[k - 1] - rowsStart) : std::string_view();
  }
};

// What an answer keeps and what its note says.
struct Plan {
  const OvResult* result = nullptr;
  bool descriptionCut = false;
  std::vector<size_t> kept;   // rows kept per block
  std::vector<size_t> shown;  // the number of kept rows the note gives; a stand-in as wide when measuring
  std::vector<bool> cut;      // named in the note

  bool anyCut() const { return std::find(cut.begin(), cut.end(), true) != cut.end(); }
};

std::string hint(size_t bound, bool rowsCut, bool descriptionCut) {
  std::string h = base::cat("The answer was cut to fit within ", bound, " bytes: ");
  if (rowsCut) h += "the blocks named here keep only their first rows";
  if (descriptionCut) h += rowsCut ? ", and the description was shortened" : "the description was shortened";
  h += rowsCut ? ". To see every row, ask for fewer blocks or queues, or a shorter period." : ".";
  return h;
}

void assembleJson(std::string& out, const std::vector<Block>& blocks, std::string_view written, const Plan& p,
                  size_t bound) {
  out += "{\"Result\":";
  appendJSON(out, *p.result);
  out += ",\"Blocks\":{";
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i) out += ',';
    json::appendString(out, blocks[i].name);
    out += ':';
    if (blocks[i].rows->isNull()) {
      out += "null";
      continue;
    }
    out += '[';
    out += blocks[i].kept(written, p.kept[i]);
    out += ']';
  }
  out += "},\"Truncated\":{\"Blocks\":{";
  bool first = true;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!p.cut[i]) continue;
    if (!first) out += ',';
    first = false;
    json::appendString(out, blocks[i].name);
    out += ":{\"Rows\":";
    base::appendInt(out, static_cast<long long>(blocks[i].count()));
    out += ",\"Kept\":";
    base::appendInt(out, static_cast<long long>(p.shown[i]));
    out += '}';
  }
  out += "},\"Hint\":";
  json::appendString(out, hint(bound, p.anyCut(), p.descriptionCut));
  out += "}}";
}

void assembleTsv(std::string& out, const std::vector<Block>& blocks, std::string_view written, const Plan& p,
                 size_t bound) {
  appendTsvResult(out, *p.result, p.result->Description);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    appendTsvBlockLine(out, b.name, *b.rows, p.cut[i] ? std::optional<size_t>(p.shown[i]) : std::nullopt);
    appendTsvColumns(out, *b.rows);
    out += b.kept(written, p.kept[i]);
  }
  out += "# Truncated: ";
  bool first = true;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!p.cut[i]) continue;
    if (!first) out += ", ";
    first = false;
    appendTsvText(out, blocks[i].name);
    out += " kept ";
    base::appendInt(out, static_cast<long long>(p.shown[i]));
    out += " of ";
    base::appendInt(out, static_cast<long long>(blocks[i].count()));
    out += " rows";
  }
  if (!first) out += ". ";
  out += hint(bound, p.anyCut(), p.descriptionCut);
  out += '\n';
}

// Gives out rows in turn, each to the block with the fewest bytes so far
// (the first in byte order among equals), while the next one fits; a block
// whose next row does not fit keeps what it has.
std::vector<size_t> allocate(const std::vector<Block>& blocks, size_t budget) {
  std::vector<size_t> kept(blocks.size(), 0);
  using Turn = std::pair<size_t, size_t>;  // bytes kept, block
  std::priority_queue<Turn, std::vector<Turn>, std::greater<>> turns;
  for (size_t i = 0; i < blocks.size(); ++i)
    if (!blocks[i].ends.empty()) turns.push({0, i});
  while (!turns.empty()) {
    auto [bytes, i] = turns.top();
    turns.pop();
    const Block& b = blocks[i];
    const size_t j = kept[i];
    if (j >= b.ends.size() || b.cost(j) > budget) continue;
    budget -= b.cost(j);
    kept[i] = j + 1;
    turns.push({bytes + b.cost(j), i});
  }
  return kept;
}

// The longest start of `text`, whole characters only, whose escaped form
// takes at most `room` bytes.
std::string_view fittingStart(ReportForm form, std::string_view text, size_t room) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0, used = 0;
  while (i < text.size()) {
    char32_t r;
    size_t len = std::max<size_t>(base::decodeUtf8(p + i, text.size() - i, r), 1);
    std::string_view ch = text.substr(i, len);
    size_t cost = form == ReportForm::Json ? json::quotedSize(ch) - 2 : tsvTextSize(ch);
    if (used + cost > room) break;
    used += cost;
    i += len;
  }
  return text.substr(0, i);
}

// `blockHints`: each block's JSON size estimate (jsonSizeHint), in order.
ReportText bounded(const OvStatsResponse& r, ReportForm form, size_t bound,
                   const std::vector<size_t>& blockHints) {
  // First pass: the whole answer, each block only until it alone passes the
  // bound, noting where every row ends.
  std::vector<Block> blocks;
  blocks.reserve(r.Blocks.size());
  std::string written;
  size_t hint = 256 + r.Result.Description.size();
  size_t at = 0;
  for (const auto& block : r.Blocks)
    hint += block.first.size() + 32 + std::min(blockHints[at++], bound + 4096);
  base::reserveLarge(written, hint);
  bool complete = true;
  if (form == ReportForm::Json) {
    written += "{\"Result\":";
    appendJSON(written, r.Result);
    written += ",\"Blocks\":{";
    for (const auto& [name, rows] : r.Blocks) {
      if (!blocks.empty()) written += ',';
      Block& b = blocks.emplace_back(Block{name, &rows, 0, {}});
      // A row takes a byte at least: no more than the bound's worth are written.
      b.ends.reserve(std::min(b.count(), bound + 2));
      json::appendString(written, name);
      written += ':';
      b.rowsStart = written.size() + 1;
      complete = rows.appendJSONUpTo(written, bound, b.ends) && complete;
    }
    written += "}}";
  } else {
    appendTsvResult(written, r.Result, r.Result.Description);
    for (const auto& [name, rows] : r.Blocks) {
      Block& b = blocks.emplace_back(Block{name, &rows, 0, {}});
      b.ends.reserve(std::min(b.count(), bound + 2));
      appendTsvBlockLine(written, name, rows);
      appendTsvColumns(written, rows);
      b.rowsStart = written.size();
      complete = appendTsvRows(written, rows, bound, &b.ends) && complete;
    }
  }
  if (complete && written.size() <= bound) return ReportText{std::move(written)};

  auto assemble = [&](const Plan& p) {
    std::string out;
    if (form == ReportForm::Json)
      assembleJson(out, blocks, written, p, bound);
    else
      assembleTsv(out, blocks, written, p, bound);
    return out;
  };
  // The size without rows, every block the plan cuts named with a count as
  // wide as its number of rows.
  auto fixedSize = [&](Plan p) {
    std::fill(p.kept.begin(), p.kept.end(), 0);
    for (size_t i = 0; i < blocks.size(); ++i) p.shown[i] = blocks[i].count();
    return assemble(p).size();
  };
  auto settle = [&](Plan& p) {
    for (size_t i = 0; i < blocks.size(); ++i) p.cut[i] = p.kept[i] < blocks[i].count();
    p.shown = p.kept;
  };

  Plan p;
  p.result = &r.Result;
  p.kept.assign(blocks.size(), 0);
  p.shown.assign(blocks.size(), 0);
  p.cut.assign(blocks.size(), false);
  for (size_t i = 0; i < blocks.size(); ++i) p.cut[i] = blocks[i].count() > 0;

  if (size_t fixed = fixedSize(p); fixed <= bound) {
    // Room measured as if every block were cut; then measured again with
    // only those that were, which leaves more for the rows. The second
    // share may cut a block the first did not, and so pass the bound: then
    // the first stands, which fits whatever it cuts.
    p.kept = allocate(blocks, bound - fixed);
    Plan first = p;
    settle(first);
    p.cut = first.cut;
    p.kept = allocate(blocks, bound - fixedSize(p));
    settle(p);
    std::string out = assemble(p);
    if (out.size() > bound) out = assemble(first);
    return ReportText{std::move(out), true, true};
  }

  // Not even the Result beside empty blocks fits: shorten the Description.
  OvResult shortened = r.Result;
  shortened.Description = ellipsis;
  p.result = &shortened;
  p.descriptionCut = true;
  size_t least = fixedSize(p);
  if (least > bound)
    return ReportText{
        base::cat("the report does not fit within the result size bound of ", bound,
                  " bytes even without its rows: it has ", blocks.size(), " blocks; ask for fewer blocks"),
        false};
  shortened.Description = base::cat(fittingStart(form, r.Result.Description, bound - least), ellipsis);
  settle(p);
  return ReportText{assemble(p), true, true};
}

}  // namespace

ReportText reportText(const OvStatsResponse& r, const ReportTextOptions& opts) {
  // The estimate takes a pass over every cell: once, for both writers.
  std::vector<size_t> blockHints;
  blockHints.reserve(r.Blocks.size());
  const size_t hint = jsonSizeHint(r, &blockHints);
  auto whole = [&] { return opts.form == ReportForm::Json ? toJSON(r, hint) : toTSV(r, hint); };
  if (opts.maxBytes == 0) return ReportText{whole()};
  const size_t bound = std::max(opts.maxBytes, minResultBytes);
  // Most answers are well inside the bound. When the estimate says so, the
  // plain writer does without the bookkeeping of one that may have to cut,
  // and the size it reaches decides; the estimate leaves out escapes, so now
  // and then an answer is written twice.
  if (hint <= bound) {
    std::string text = whole();
    if (text.size() <= bound) return ReportText{std::move(text)};
  }
  return bounded(r, opts.form, bound, blockHints);
}

ReportText reportText(OvStatsResponse&& r, const ReportTextOptions& opts) {
  if (opts.maxBytes != 0 || opts.form != ReportForm::Json) return reportText(std::as_const(r), opts);
  const OvStatsResponse given = std::move(r);
  return ReportText{toJSONReleasing(given, jsonSizeHint(given))};
}

}  // namespace kestrova::ov
