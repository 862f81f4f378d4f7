#include "ov/tsv.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/byte_scan.hpp"
#include "base/large_string.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace kestrova::ov {
namespace {

constexpr std::string_view nullRow = "(null)";
constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// The bytes that need a look of their own: the four that are escaped, and
// every byte from 0x80, as UTF-8 is checked.
using Special = base::StopBytes<false, true, '\t', '\n', '\r', '\\'>;

// The index of the first byte at or after i that needs a look; n if none.
inline size_t plainEnd(std::string_view text, size_t i) { return Special::find(text.data(), i, text.size()); }

// Calls put(piece) for the escaped form of `text`, in order.
template <class Put>
void escape(std::string_view text, Put put) {
  if (text == nullRow) {
    put("\\");
    put(text);
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t run = 0;
  for (size_t i = 0; (i = plainEnd(text, i)) < n;) {
    unsigned char c = p[i];
    size_t len = 1;
    std::string_view with;
    if (c >= 0x80) {
      char32_t r;
      len = base::decodeUtf8(p + i, n - i, r);
      if (len != 0) {
        i += len;
        continue;
      }
      len = 1;
      with = replacement;
    } else {
      with = c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\\\";
    }
    if (i > run) put(text.substr(run, i - run));
    put(with);
    i += len;
    run = i;
  }
  if (n > run) put(text.substr(run));
}

void appendCount(std::string& out, size_t n) { base::appendInt(out, static_cast<int64_t>(n)); }

}  // namespace

void appendTsvText(std::string& out, std::string_view text) {
  escape(text, [&](std::string_view piece) { out += piece; });
}

size_t tsvTextSize(std::string_view text) {
  size_t n = 0;
  escape(text, [&](std::string_view piece) { n += piece.size(); });
  return n;
}

void appendTsvResult(std::string& out, const OvResult& r, std::string_view description) {
  out += "Status: ";
  appendTsvText(out, r.Status);
  out += "\tDescription: ";
  appendTsvText(out, description);
  out += "\tTime elapsed (ms): ";
  base::appendInt(out, r.TimeElapsedMs);
  out += "\tOV Version: ";
  appendTsvText(out, r.OVVersion);
  out += '\n';
}

void appendTsvBlockLine(std::string& out, std::string_view name, const json::RowList& rows,
                        std::optional<size_t> kept) {
  out += "# ";
  appendTsvText(out, name);
  if (rows.isNull()) {
    out += " (null)\n";
    return;
  }
  out += " (";
  if (kept) {
    appendCount(out, *kept);
    out += " of ";
  }
  appendCount(out, rows.size());
  out += " rows)\n";
}

void appendTsvColumns(std::string& out, const json::RowList& rows) {
  if (rows.isNull() || rows.empty()) return;
  bool first = true;
  for (const std::string& c : rows.columns()) {
    if (!first) out += '\t';
    first = false;
    appendTsvText(out, c);
  }
  out += '\n';
}

bool appendTsvRows(std::string& out, const json::RowList& rows, size_t budget, std::vector<size_t>* ends) {
  // Text is copied straight into room made in `out` ahead of it, as the JSON
  // writer does (base::growRoom): appending cell by cell cost a fifth more
  // than writing the JSON form.
  const size_t start = out.size();
  size_t pos = start;
  char* d = out.data();
  auto room = [&](size_t need) {
    if (out.size() - pos >= need) return;
    base::growRoom(out, pos, need);
    d = out.data();
  };
  auto put = [&](std::string_view piece) {
    // An empty cell's view may carry no pointer at all, which memcpy must not get.
    if (piece.empty()) return;
    std::memcpy(d + pos, piece.data(), piece.size());
    pos += piece.size();
  };
  const size_t n = rows.size(), columns = rows.columns().size();
  for (size_t i = 0; i < n; ++i) {
    json::RowList::Row row = rows.row(i);
    room(columns + 8);
    if (row.isNull()) {
      put(nullRow);
    } else {
      // The row's cells are in column order, some columns perhaps missing.
      size_t cell = 0;
      for (size_t col = 0; col < columns; ++col) {
        if (col) d[pos++] = '\t';
        if (cell >= row.size() || row.column(cell) != col) continue;
        std::string_view v = row.value(cell++);
        // An escape takes at most three bytes for one; "(null)" takes seven.
        room(3 * v.size() + 8 + columns - col);
        if (plainEnd(v, 0) == v.size() && v != nullRow)
          put(v);
        else
          escape(v, put);
      }
    }
    d[pos++] = '\n';
    if (ends) {
      ends->push_back(pos);
      if (pos - start > budget && i + 1 < n) {
        out.resize(pos);
        return false;
      }
    }
  }
  out.resize(pos);
  return true;
}

std::string toTSV(const OvStatsResponse& r) { return toTSV(r, jsonSizeHint(r)); }

std::string toTSV(const OvStatsResponse& r, size_t jsonHint) {
  // The JSON form's size is a little more than this form needs (the block
  // and column lines aside): reserved once, the text never moves while it
  // grows.
  std::string out;
  base::reserveLarge(out, jsonHint + 128 + 32 * r.Blocks.size());
  appendTsvResult(out, r.Result, r.Result.Description);
  for (const auto& [name, rows] : r.Blocks) {
    appendTsvBlockLine(out, name, rows);
    appendTsvColumns(out, rows);
    appendTsvRows(out, rows);
  }
  return out;
}

}  // namespace kestrova::ov
