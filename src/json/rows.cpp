#include "json/rows.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "base/memory.hpp"
#include "base/strings.hpp"
#include "json/writer.hpp"

namespace kestrova::json {

const char* kindAt(char c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

namespace {

bool startsValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
         (c >= '0' && c <= '9');
}

// The offset of the first byte at or after i that ends the plain part of a
// string: '"', '\\' or a control byte; n when there is none. Eight bytes at a
// time, since cell texts make up most of a large answer.
inline size_t plainEnd(const char* s, size_t i, size_t n) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  constexpr uint64_t quotes = ones * '"', slashes = ones * '\\';
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    uint64_t q = w ^ quotes, b = w ^ slashes;
    // A byte is flagged when it is zero in q or b, or below 0x20 in w.
    uint64_t hit = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
    hit &= highs;
    if (hit) return i + static_cast<size_t>(__builtin_ctzll(hit) >> 3);
    i += 8;
  }
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
    ++i;
  }
  return n;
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

inline bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// --- RowList ---------------------------------------------------------------

std::shared_ptr<RowList::Cell[]> RowList::Cells::alloc(size_t n) {
  size_t bytes = n * sizeof(RowList::Cell);
  if (bytes < base::hugePageSize) return std::shared_ptr<RowList::Cell[]>(new RowList::Cell[n]);
  bytes = (bytes + base::hugePageSize - 1) & ~(base::hugePageSize - 1);
  void* p = std::aligned_alloc(base::hugePageSize, bytes);
  if (!p) throw std::bad_alloc();
  base::adviseHugePages(p, bytes);
  return std::shared_ptr<RowList::Cell[]>(static_cast<RowList::Cell*>(p),
                                          [](RowList::Cell* c) { std::free(c); });
}

void RowList::Cells::grow() {
  if (capacity_ >= chunkSize) {
    chunks_.push_back(alloc(chunkSize));
    capacity_ += chunkSize;
    return;
  }
  size_t cap = capacity_ ? std::min(capacity_ * 2, chunkSize) : 16;
  auto bigger = alloc(cap);
  if (size_) std::memcpy(bigger.get(), chunks_[0].get(), size_ * sizeof(Cell));
  if (chunks_.empty())
    chunks_.push_back(std::move(bigger));
  else
    chunks_[0] = std::move(bigger);
  capacity_ = cap;
}

std::string_view RowList::Row::key(size_t i) const { return list_->keys_[keys_[i]]; }

std::string_view RowList::Row::value(size_t i) const { return list_->text(first_ + i); }

uint64_t RowList::longLen(size_t i) const {
  auto it = std::lower_bound(longLens_.begin(), longLens_.end(), std::pair<uint64_t, uint64_t>{i, 0});
  return it != longLens_.end() && it->first == i ? it->second : lenMask;
}

std::optional<std::string_view> RowList::Row::get(std::string_view k) const {
  size_t lo = 0, hi = count_;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int c = key(mid).compare(k);
    if (c == 0) return value(mid);
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

RowList RowList::null() {
  RowList l;
  l.null_ = true;
  return l;
}

RowList RowList::fromRows(const std::vector<std::optional<RowMap>>& rows) {
  RowList l;
  auto text = std::make_shared<RowText>();
  std::map<std::string, uint32_t> keyIndex;
  for (const auto& r : rows)
    if (r)
      for (const auto& [k, v] : *r) keyIndex.emplace(k, 0);
  uint32_t n = 0;
  for (auto& [k, idx] : keyIndex) {
    idx = n++;
    l.keys_.push_back(k);
  }
  // One shape per row is plenty for the small lists built by hand.
  for (const auto& r : rows) {
    uint64_t start = l.cells_.size();
    if (!r) {
      l.rowStart_.push_back(start | nullRowBit);
      l.rowShape_.push_back(0);
      continue;
    }
    l.rowStart_.push_back(start);
    l.rowShape_.push_back(static_cast<uint32_t>(l.shapeStart_.size() - 1));
    for (const auto& [k, v] : *r) {
      if (v.size() >= lenMask) l.longLens_.emplace_back(l.cells_.size(), v.size());
      l.cells_.push_back(makeCell(text->source.size(), false, v.size()));
      l.shapeKeys_.push_back(keyIndex[k]);
      text->source += v;
    }
    l.shapeStart_.push_back(static_cast<uint32_t>(l.shapeKeys_.size()));
  }
  if (!rows.empty()) l.rowStart_.push_back(l.cells_.size());
  l.text_ = std::move(text);
  return l;
}

RowList::Row RowList::row(size_t i) const {
  Row r;
  r.list_ = this;
  uint64_t s = rowStart_[i];
  r.null_ = (s & nullRowBit) != 0;
  r.first_ = s & ~nullRowBit;
  r.count_ = (rowStart_[i + 1] & ~nullRowBit) - r.first_;
  r.keys_ = shapeKeys(i);
  return r;
}

std::vector<std::optional<RowList::RowMap>> RowList::toMaps() const {
  std::vector<std::optional<RowMap>> out;
  for (size_t i = 0; i < size(); ++i) {
    Row r = row(i);
    if (r.isNull()) {
      out.emplace_back();
      continue;
    }
    RowMap m;
    for (size_t c = 0; c < r.size(); ++c) m.emplace(r.key(c), r.value(c));
    out.emplace_back(std::move(m));
  }
  return out;
}

size_t RowList::jsonSizeHint() const {
  if (null_) return 4;
  std::vector<size_t> shapeLen(shapeStart_.size() - 1);  // key texts with quotes, colon and comma
  for (size_t sh = 0; sh + 1 < shapeStart_.size(); ++sh)
    for (uint32_t j = shapeStart_[sh]; j < shapeStart_[sh + 1]; ++j)
      shapeLen[sh] += keys_[shapeKeys_[j]].size() + 4;
  size_t n = 2 + size() * 3;  // brackets; braces and comma per row
  for (size_t r = 0; r < size(); ++r) n += (rowStart_[r] & nullRowBit) ? 4 : shapeLen[rowShape_[r]];
  for (size_t i = 0; i < cells_.size(); ++i) n += cellLen(i, cells_[i]) + 2;
  return n;
}

namespace {

// Whether any of the eight bytes needs more than a plain copy in a JSON
// string as appendString writes it: a control byte, '"', '\\', '<', '>',
// '&', or a byte of a multi-byte sequence.
inline bool needsEscape(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto zeroByte = [](uint64_t x) { return (x - ones) & ~x; };
  uint64_t hit = (w - ones * 0x20) | zeroByte(w ^ (ones * '"')) | zeroByte(w ^ (ones * '\\')) |
                 zeroByte(w ^ (ones * '<')) | zeroByte(w ^ (ones * '>')) | zeroByte(w ^ (ones * '&'));
  return ((hit & ~w) | w) & highs;
}

inline bool needsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

}  // namespace

void RowList::appendJSON(std::string& out) const {
  if (null_) {
    out += "null";
    return;
  }
  // Every key is written as often as rows hold it: encode each one once.
  // Each is followed by eight bytes of padding, so that it can be copied a
  // whole word at a time.
  std::vector<std::string> keyText(keys_.size());
  std::vector<size_t> keyLen(keys_.size());
  for (size_t k = 0; k < keys_.size(); ++k) {
    appendString(keyText[k], keys_[k]);
    keyText[k] += ':';
    keyLen[k] = keyText[k].size();
    keyText[k].append(8, '\0');
  }
  // Text is copied straight into room made in `out` ahead of it, plain cells
  // eight bytes at a time; a cell with anything to escape goes through
  // appendString. The room is made a slice at a time, so that the zeroes
  // std::string writes into it are still in the cache when the text
  // overwrites them; within the capacity the caller reserved (see
  // jsonSizeHint) it never moves.
  constexpr size_t slice = 256 << 10;
  size_t pos = out.size();
  out.resize(pos + std::min(slice, jsonSizeHint()));
  char* d = out.data();
  auto room = [&](size_t need) {
    if (out.size() - pos >= need) return;
    size_t want = std::max(pos + need, out.size() + slice);
    if (want > out.capacity()) want = std::max(pos + need, out.size() + out.size() / 8);
    out.resize(want);
    d = out.data();
  };
  auto put = [&](std::string_view t) {
    std::memcpy(d + pos, t.data(), t.size());
    pos += t.size();
  };
  std::string escaped;

  d[pos++] = '[';
  size_t rows = size();
  for (size_t i = 0; i < rows; ++i) {
    room(6);
    if (i) d[pos++] = ',';
    uint64_t s = rowStart_[i];
    if (s & nullRowBit) {
      put("null");
      continue;
    }
    uint64_t e = rowStart_[i + 1] & ~nullRowBit;
    const uint32_t* shape = shapeKeys(i);
    d[pos++] = '{';
    for (uint64_t c = s; c < e; ++c) {
      std::string_view v = text(c);
      uint32_t kn = shape[c - s];
      const char* key = keyText[kn].data();
      size_t klen = keyLen[kn];
      room(klen + v.size() + 5 + 8);
      if (c != s) d[pos++] = ',';
      for (size_t w = 0; w < klen; w += 8) std::memcpy(d + pos + w, key + w, 8);
      pos += klen;
      const char* src = v.data();
      size_t n = v.size(), k = 0;
      char* o = d + pos + 1;
      bool plain = true;
      for (; k + 8 <= n; k += 8) {
        uint64_t w;
        std::memcpy(&w, src + k, 8);
        if (needsEscape(w)) {
          plain = false;
          break;
        }
        std::memcpy(o + k, &w, 8);
      }
      for (; plain && k < n; ++k) {
        if (needsEscape(static_cast<unsigned char>(src[k]))) plain = false;
        o[k] = src[k];
      }
      if (plain) {
        d[pos] = '"';
        pos += n + 1;
        d[pos++] = '"';
      } else {
        escaped.clear();
        appendString(escaped, v);
        room(escaped.size() + 2);
        put(escaped);
      }
    }
    d[pos++] = '}';
  }
  room(1);
  d[pos++] = ']';
  out.resize(pos);
}

// --- RowDecoder ------------------------------------------------------------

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

  // Reads a string at pos (which holds '"'): a view of the source when it
  // holds no escapes, else of the decoded copy in scratch_.
  size_t pos = sc.pos() + 1;
  auto readStr = [&](std::string_view& str) -> bool {
    size_t b = pos + 1;
    size_t e = plainEnd(s, b, n);
    if (e < n && s[e] == '"') {
      str = std::string_view(s + b, e - b);
      pos = e + 1;
      return true;
    }
    // Escapes: decoded into scratch_. The view goes through a separate
    // variable so that `str` never has its address taken and stays in
    // registers on the fast path.
    std::string_view decoded;
    sc.setPos(pos);
    if (!sc.readString(decoded, scratch_)) return false;
    pos = sc.pos();
    str = decoded;
    return true;
  };
  auto skipWs = [&] {
    while (pos < n && isWs(s[pos])) ++pos;
    return pos < n ? s[pos] : '\0';
  };
  auto syntaxAt = [&](const char* context) {
    sc.setPos(pos);
    sc.failUnexpected(context);
    return Outcome::SyntaxError;
  };

  size_t rowNo = 0;
  if (skipWs() == ']') {
    ++pos;
  } else {
    for (;; ++rowNo) {
      c = skipWs();
      if (c == '{') {
        ++pos;
        list.rowStart_.push_back(list.cells_.size());
        curKeys.clear();
        rowCells.clear();
        rowLong.clear();
        if (skipWs() == '}') {
          ++pos;
        } else {
          for (;;) {
            if (skipWs() != '"') return syntaxAt("looking for beginning of object key string");
            std::string_view key;
            if (!readStr(key)) return Outcome::SyntaxError;
            uint32_t k = intern(key, curKeys.size());
            curKeys.push_back(k);
            if (skipWs() != ':') return syntaxAt("after object key");
            ++pos;
            c = skipWs();
            size_t valueStart = pos;
            RowList::Cell cell = 0;  // null: the empty text
            if (c == '"') {
              std::string_view v;
              if (!readStr(v)) return Outcome::SyntaxError;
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
            } else if (c == 'n' && pos + 4 <= n && std::memcmp(s + pos, "null", 4) == 0) {
              pos += 4;
            } else if (startsValue(c)) {
              return fail(listStart, base::cat("row ", rowNo, ", column ", base::quote(key),
                                               ": expected a string or null, got ", kindAt(c)));
            } else {
              sc.setPos(valueStart);
              sc.failUnexpected("looking for beginning of value");
              return Outcome::SyntaxError;
            }
            rowCells.push_back(cell);
            c = skipWs();
            if (c == ',') {
              ++pos;
              continue;
            }
            if (c == '}') {
              ++pos;
              break;
            }
            return syntaxAt("after object key:value pair");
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
      } else if (c == 'n' && pos + 4 <= n && std::memcmp(s + pos, "null", 4) == 0) {
        pos += 4;
        list.rowStart_.push_back(list.cells_.size() | RowList::nullRowBit);
        list.rowShape_.push_back(0);
      } else if (startsValue(c)) {
        return fail(listStart, base::cat("row ", rowNo, ": expected an object or null, got ", kindAt(c)));
      } else {
        return syntaxAt("looking for beginning of value");
      }
      c = skipWs();
      if (c == ',') {
        ++pos;
        continue;
      }
      if (c == ']') {
        ++pos;
        break;
      }
      return syntaxAt("after array element");
    }
    list.rowStart_.push_back(list.cells_.size());
  }
  sc.setPos(pos);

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

// --- small objects -----------------------------------------------------------

const MemberSpan* findField(const std::vector<MemberSpan>& members, std::string_view name) {
  const MemberSpan* folded = nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == name) return &*it;
    if (!folded && equalFold(it->key, name)) folded = &*it;
  }
  return folded;
}

base::Expected<std::vector<MemberSpan>> objectMembers(std::string_view src) {
  Scanner sc(src);
  std::vector<MemberSpan> out;
  std::string_view tok;
  std::string scratch;
  auto syntax = [&] { return base::unexpected(base::Error(sc.error())); };
  auto trailing = [&]() -> bool {
    if (sc.atEnd()) return true;
    sc.fail(invalidCharacter(src[sc.pos()], "after top-level value"));
    return false;
  };
  char c = sc.peek();
  if (c == '{') {
    sc.setPos(sc.pos() + 1);
    if (sc.peek() == '}') {
      sc.setPos(sc.pos() + 1);
    } else {
      for (;;) {
        if (!sc.readKey(tok, scratch)) return syntax();
        MemberSpan m;
        m.key.assign(tok);
        sc.skipWs();
        m.begin = sc.pos();
        if (!sc.skipValue(1)) return syntax();
        m.end = sc.pos();
        out.push_back(std::move(m));
        Scanner::Step step = sc.afterElement('}');
        if (step == Scanner::Step::Error) return syntax();
        if (step == Scanner::Step::Close) break;
      }
    }
    if (!trailing()) return syntax();
    return out;
  }
  size_t start = sc.pos();
  if (!sc.skipValue() || !trailing()) return syntax();
  if (c == 'n' && src.substr(start, 4) == "null") return out;
  return base::unexpected(base::Error(base::cat("expected an object or null, got ", kindAt(c))));
}

base::Expected<std::string> decodeStringField(std::string_view src, const MemberSpan& m,
                                              std::string_view name) {
  Scanner sc(src.substr(0, m.end), m.begin);
  char c = sc.peek();
  std::string_view tok;
  std::string scratch;
  if (c == '"') {
    if (!sc.readString(tok, scratch)) return base::unexpected(base::Error(sc.error()));
    return std::string(tok);
  }
  if (c == 'n' && sc.readLiteral(tok) && tok == "null") return std::string();
  return base::unexpected(
      base::Error(base::cat("field ", base::quote(name), ": expected a string or null, got ", kindAt(c))));
}

base::Expected<int64_t> decodeInt64Field(std::string_view src, const MemberSpan& m, std::string_view name) {
  Scanner sc(src.substr(0, m.end), m.begin);
  char c = sc.peek();
  std::string_view tok;
  if (c == 'n' && sc.readLiteral(tok) && tok == "null") return int64_t{0};
  if (c == '-' || (c >= '0' && c <= '9')) {
    if (!sc.readNumber(tok)) return base::unexpected(base::Error(sc.error()));
    int64_t v = 0;
    auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    if (ec == std::errc() && p == tok.data() + tok.size()) return v;
    return base::unexpected(base::Error(
        base::cat("field ", base::quote(name), ": number ", tok, " is not an integer in the 64-bit range")));
  }
  return base::unexpected(
      base::Error(base::cat("field ", base::quote(name), ": expected an integer or null, got ", kindAt(c))));
}

}  // namespace kestrova::json
