#include "json/row_list.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/large_string.hpp"
#include "base/memory.hpp"
#include "json/plain_run.hpp"
#include "json/writer.hpp"

namespace kestrova::json {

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

void RowList::appendJSON(std::string& out) const {
  if (null_) {
    out += "null";
    return;
  }
  appendRows<false>(out, 0, nullptr);
}

bool RowList::appendJSONUpTo(std::string& out, size_t budget, std::vector<size_t>& ends) const {
  if (null_) {
    out += "null";
    return true;
  }
  return appendRows<true>(out, budget, &ends);
}

void RowList::appendJSONReleasing(std::string& out) const {
  if (null_) {
    out += "null";
    return;
  }
  appendRows<false, true>(out, 0, nullptr);
}

std::optional<uint64_t> RowList::sourceStart(size_t i) const {
  std::optional<uint64_t> least;
  const uint64_t s = rowStart_[i] & ~nullRowBit, e = rowStart_[i + 1] & ~nullRowBit;
  for (uint64_t c = s; c < e; ++c) {
    const Cell cell = cells_[c];
    const uint64_t pos = cell >> lenBits;
    if ((cell & lenMask) == 0 || (pos & unescapedFlag)) continue;
    if (!least || pos < *least) least = pos;
  }
  return least;
}

template <bool Bounded, bool Releasing>
bool RowList::appendRows(std::string& out, size_t budget, std::vector<size_t>* ends) const {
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
  // Text is copied straight into room made in `out` ahead of it (see
  // base::growRoom), plain cells eight bytes at a time; a cell with anything
  // to escape goes through appendString. Within the capacity the caller
  // reserved (see jsonSizeHint) it never moves.
  size_t pos = out.size();
  // A bounded writer of a long list stops long before its end: the size of
  // the whole would take a pass over every cell to learn.
  out.resize(pos + (Bounded && size() > 4096 ? base::roomSlice : std::min(base::roomSlice, jsonSizeHint())));
  char* d = out.data();
  auto room = [&](size_t need) {
    if (out.size() - pos >= need) return;
    base::growRoom(out, pos, need);
    d = out.data();
  };
  auto put = [&](std::string_view t) {
    std::memcpy(d + pos, t.data(), t.size());
    pos += t.size();
  };
  std::string escaped;

  // Rows lie in the source in their order, so the text ahead of a row's
  // first cell is not read again. What is released starts at the list's
  // own first cell: the text before it belongs to other members.
  uint64_t releasedTo = 0;
  if constexpr (Releasing) {
    for (size_t i = 0; i < size() && !releasedTo; ++i)
      if (auto at = sourceStart(i)) releasedTo = *at;
  }
  constexpr size_t releaseStep = 4 * base::hugePageSize;
  constexpr size_t releaseEvery = 1024;  // rows between looks

  const size_t start = pos;
  d[pos++] = '[';
  size_t rows = size();
  for (size_t i = 0; i < rows; ++i) {
    if constexpr (Releasing) {
      if (i % releaseEvery == 0 && releasedTo)
        if (auto at = sourceStart(i); at && *at >= releasedTo + releaseStep) {
          base::releasePages(text_->source.data() + releasedTo, *at - releasedTo);
          releasedTo = *at & ~uint64_t{base::hugePageSize - 1};
        }
    }
    if constexpr (Bounded) {
      if (i) {
        ends->push_back(pos);
        if (pos - start > budget) {
          out.resize(pos);
          return false;
        }
      }
    }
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
      // Cells are short: checked and copied in one pass, a word at a time.
      const char* src = v.data();
      size_t n = v.size(), k = 0;
      char* o = d + pos + 1;
      bool plain = true;
      for (; k + 8 <= n; k += 8) {
        uint64_t w;
        std::memcpy(&w, src + k, 8);
        if (wordStops<Run::Written>(w)) {
          plain = false;
          break;
        }
        std::memcpy(o + k, &w, 8);
      }
      for (; plain && k < n; ++k) {
        if (endsRun<Run::Written>(static_cast<unsigned char>(src[k]))) plain = false;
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
  if constexpr (Bounded) {
    if (rows) ends->push_back(pos);
  }
  room(1);
  d[pos++] = ']';
  out.resize(pos);
  return true;
}

}  // namespace kestrova::json
