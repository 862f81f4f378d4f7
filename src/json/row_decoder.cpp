#include "json/row_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "base/strings.hpp"

namespace kestrova::json {
namespace {

bool startsValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
         (c >= '0' && c <= '9');
}

// Equality of short texts such as column names, without a library call.
inline bool sameText(std::string_view a, std::string_view b) {
  size_t n = a.size();
  if (n != b.size()) return false;
  const char *p = a.data(), *q = b.data();
  if (n >= 8) {
    uint64_t x, y;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&x, p + i, 8);
      std::memcpy(&y, q + i, 8);
      if (x != y) return false;
    }
    // The last eight bytes, overlapping what was compared.
    std::memcpy(&x, p + n - 8, 8);
    std::memcpy(&y, q + n - 8, 8);
    return x == y;
  }
  for (size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

}  // namespace

RowDecoder::RowDecoder(std::string source)
    : text_(std::make_shared<RowText>(RowText{std::move(source), {}})), sc_(text_->source) {}

RowDecoder::Outcome RowDecoder::fail(size_t valueStart, std::string msg) {
  // The value has the wrong shape; it must still be well-formed JSON, since
  // a syntax error anywhere outranks a type error.
  sc_.setPos(valueStart);
  if (!sc_.skipValue()) return Outcome::SyntaxError;
  typeError_ = std::move(msg);
  return Outcome::TypeError;
}

RowDecoder::Outcome RowDecoder::decode(RowList& out) {
  const std::string& src = text_->source;
  const char* s = src.data();
  const size_t n = src.size();
  Scanner& sc = sc_;
  std::string_view tok;

  char c = sc.peek();
  const size_t listStart = sc.pos();
  if (c == 'n') {
    if (!sc.readLiteral(tok)) return Outcome::SyntaxError;
    if (tok != "null") return fail(listStart, "expected an array or null, got bool");
    out = RowList::null();
    return Outcome::Ok;
  }
  if (c != '[') {
    if (!startsValue(c)) return sc.failUnexpected("looking for beginning of value"), Outcome::SyntaxError;
    return fail(listStart, base::cat("expected an array or null, got ", kindAt(c)));
  }

  RowList list;
  std::vector<uint32_t> prevKeys;  // key index at each cell position of the previous row
  std::vector<uint32_t> curKeys;
  std::vector<RowList::Cell> rowCells;                 // the current row, in arrival order
  std::vector<std::pair<uint32_t, uint64_t>> rowLong;  // its cells too long for a cell: position, length
  uint32_t shape = 0;                                  // of the previous row
  std::map<std::vector<uint32_t>, uint32_t> shapes;    // key numbers in order -> shape
  std::vector<uint32_t> order;  // positions of the previous row's cells in key order, duplicates dropped
  std::unordered_map<std::string, uint32_t> keyIndex;
  auto intern = [&](std::string_view k, size_t position) -> uint32_t {
    // Rows nearly always repeat the previous row's columns in its order.
    if (position < prevKeys.size()) {
      uint32_t guess = prevKeys[position];
      if (sameText(list.keys_[guess], k)) return guess;
    }
    auto [it, added] = keyIndex.try_emplace(std::string(k), static_cast<uint32_t>(list.keys_.size()));
    if (added) list.keys_.emplace_back(k);
    return it->second;
  };

  auto nullAt = [&](size_t p) { return p + 4 <= n && std::memcmp(s + p, "null", 4) == 0; };

  size_t rowNo = 0;
  if (sc.enter()) {
    for (;; ++rowNo) {
      c = sc.peek();
      if (c == '{') {
        list.rowStart_.push_back(list.cells_.size());
        curKeys.clear();
        rowCells.clear();
        rowLong.clear();
        if (sc.enter()) {
          for (;;) {
            // The key may be decoded into scratch_, which the value's string
            // reuses: the key is interned (copied) before that.
            std::string_view key;
            if (!sc.readKey(key, scratch_)) return Outcome::SyntaxError;
            uint32_t k = intern(key, curKeys.size());
            curKeys.push_back(k);
            c = sc.peek();
            const size_t valueStart = sc.pos();
            RowList::Cell cell = 0;  // null: the empty text
            if (c == '"') {
              std::string_view v;
              if (!sc.readString(v, scratch_)) return Outcome::SyntaxError;
              uint64_t at;
              bool unescaped = !(v.data() >= s && v.data() < s + n);
              if (!unescaped) {
                at = static_cast<uint64_t>(v.data() - s);
              } else {
                at = text_->unescaped.size();
                text_->unescaped += v;
              }
              if (at > RowList::maxPos) return sc.fail("answer too large"), Outcome::SyntaxError;
              if (v.size() >= RowList::lenMask) rowLong.emplace_back(rowCells.size(), v.size());
              cell = RowList::makeCell(at, unescaped, v.size());
            } else if (c == 'n' && nullAt(valueStart)) {
              sc.setPos(valueStart + 4);
            } else if (startsValue(c)) {
              return fail(listStart, base::cat("row ", rowNo, ", column ", base::quote(key),
                                               ": expected a string or null, got ", kindAt(c)));
            } else {
              sc.failUnexpected("looking for beginning of value");
              return Outcome::SyntaxError;
            }
            rowCells.push_back(cell);
            Scanner::Step step = sc.afterElement('}');
            if (step == Scanner::Step::Error) return Outcome::SyntaxError;
            if (step == Scanner::Step::Close) break;
          }
        }
        // Rows nearly always have the previous row's columns in its order,
        // so the order that sorts them is worked out once per run of rows.
        if (list.shapeStart_.size() == 1 || curKeys != prevKeys) {
          order.resize(curKeys.size());
          for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
          std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            return list.keys_[curKeys[a]] < list.keys_[curKeys[b]];
          });
          // Of duplicate keys the one that came last wins.
          size_t w = 0;
          for (size_t i = 0; i < order.size(); ++i) {
            if (i + 1 < order.size() && curKeys[order[i + 1]] == curKeys[order[i]]) continue;
            order[w++] = order[i];
          }
          order.resize(w);
          std::vector<uint32_t> sortedKeys(order.size());
          for (size_t i = 0; i < order.size(); ++i) sortedKeys[i] = curKeys[order[i]];
          auto [it, added] = shapes.try_emplace(std::move(sortedKeys), static_cast<uint32_t>(shapes.size()));
          if (added) {
            list.shapeKeys_.insert(list.shapeKeys_.end(), it->first.begin(), it->first.end());
            list.shapeStart_.push_back(static_cast<uint32_t>(list.shapeKeys_.size()));
          }
          shape = it->second;
          prevKeys.swap(curKeys);
        }
        list.rowShape_.push_back(shape);
        for (uint32_t i : order) {
          if ((rowCells[i] & RowList::lenMask) == RowList::lenMask)
            for (const auto& [at, len] : rowLong)
              if (at == i) list.longLens_.emplace_back(list.cells_.size(), len);
          list.cells_.push_back(rowCells[i]);
        }
      } else if (c == 'n' && nullAt(sc.pos())) {
        sc.setPos(sc.pos() + 4);
        list.rowStart_.push_back(list.cells_.size() | RowList::nullRowBit);
        list.rowShape_.push_back(0);
      } else if (startsValue(c)) {
        return fail(listStart, base::cat("row ", rowNo, ": expected an object or null, got ", kindAt(c)));
      } else {
        sc.failUnexpected("looking for beginning of value");
        return Outcome::SyntaxError;
      }
      Scanner::Step step = sc.afterElement(']');
      if (step == Scanner::Step::Error) return Outcome::SyntaxError;
      if (step == Scanner::Step::Close) break;
    }
    list.rowStart_.push_back(list.cells_.size());
  }

  // Number the column names in their sorted order; each shape (and so each
  // row's cells) is in that order already.
  size_t nk = list.keys_.size();
  std::vector<uint32_t> byName(nk), rank(nk);
  for (uint32_t i = 0; i < nk; ++i) byName[i] = i;
  std::sort(byName.begin(), byName.end(),
            [&](uint32_t a, uint32_t b) { return list.keys_[a] < list.keys_[b]; });
  std::vector<std::string> sorted(nk);
  for (uint32_t r = 0; r < nk; ++r) {
    rank[byName[r]] = r;
    sorted[r] = std::move(list.keys_[byName[r]]);
  }
  list.keys_ = std::move(sorted);
  for (uint32_t& k : list.shapeKeys_) k = rank[k];
  list.text_ = text_;
  out = std::move(list);
  return Outcome::Ok;
}

base::Expected<RowList> decodeRows(std::string text) {
  RowDecoder d(std::move(text));
  return decodeWhole(d);
}

base::Expected<RowList> decodeWhole(RowDecoder& d) {
  RowList rows;
  switch (d.decode(rows)) {
    case RowDecoder::Outcome::SyntaxError: return base::unexpected(base::Error(d.scanner().error()));
    case RowDecoder::Outcome::TypeError: {
      // A syntax error after the value still outranks the type error.
      Scanner& sc = d.scanner();
      if (!sc.atEnd())
        return base::unexpected(base::Error(invalidCharacter(d.source()[sc.pos()], "after top-level value")));
      return base::unexpected(base::Error(d.typeError()));
    }
    case RowDecoder::Outcome::Ok: break;
  }
  Scanner& sc = d.scanner();
  if (!sc.atEnd())
    return base::unexpected(base::Error(invalidCharacter(d.source()[sc.pos()], "after top-level value")));
  return rows;
}

}  // namespace kestrova::json
