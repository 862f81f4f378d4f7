#pragma once

// Lists of flat string rows, as servers send tables: a JSON array (or null)
// of objects (or nulls) whose member values are strings (or null). Such
// answers run to many megabytes, so they are decoded in one pass over the
// text without building a tree, and kept compactly: the cells point into the
// answer text itself, which the lists take over, and each list stores its
// distinct column names once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::json {

// The text that decoded lists point into: the source as received, and the
// decoded form of the strings that held escapes.
struct RowText {
  std::string source;
  std::string unescaped;
};

// One list of rows: null, or rows in their original order, each null or a set
// of cells. A row's cells are kept sorted by column name (byte order) with
// unique names; of duplicate names the later value wins. A null cell reads as
// "". A copy shares the text and the cells; a list is never changed after
// it is built.
class RowList {
 public:
  using RowMap = std::map<std::string, std::string>;

  class Row {
   public:
    bool isNull() const { return null_; }
    size_t size() const { return count_; }
    std::string_view key(size_t i) const;
    std::string_view value(size_t i) const;
    // The value of the column, if the row has it.
    std::optional<std::string_view> get(std::string_view key) const;
    // The number of cell i's column among the list's columns().
    uint32_t column(size_t i) const { return keys_[i]; }

   private:
    friend class RowList;
    const RowList* list_ = nullptr;
    const uint32_t* keys_ = nullptr;  // the row's shape
    size_t first_ = 0, count_ = 0;
    bool null_ = true;
  };

  RowList() = default;  // an empty list, not null
  static RowList null();
  // Builds a list by hand (fixtures, tests): nullopt is a null row.
  static RowList fromRows(const std::vector<std::optional<RowMap>>& rows);

  bool isNull() const { return null_; }
  size_t size() const { return rowStart_.empty() ? 0 : rowStart_.size() - 1; }
  bool empty() const { return size() == 0; }
  Row row(size_t i) const;
  // All rows as maps (nullopt for a null row); for tests and small lists.
  std::vector<std::optional<RowMap>> toMaps() const;

  // Appends the compact JSON form: null, or an array of null or objects
  // with members in key order, strings escaped by appendString.
  void appendJSON(std::string& out) const;
  // As appendJSON, for a caller that may keep only the first rows: records
  // where each row written ends (its offset in `out`) and stops after the
  // first row that ends more than `budget` bytes past the list's start,
  // leaving the array open. Whether every row was written.
  bool appendJSONUpTo(std::string& out, size_t budget, std::vector<size_t>& ends) const;
  // As appendJSON, as the last reader of the answer text this list points
  // into (RowText::source, shared with every list decoded from the same
  // text): the text's pages behind the rows written so far are handed back
  // to the system on the way (base::releasePages), so that a large answer
  // and the text written from it are never both held whole. Only the
  // list's own stretch of the text is released; afterwards the list reads
  // zeros there and must not be used again.
  void appendJSONReleasing(std::string& out) const;
  // The number of bytes appendJSON writes when no string needs an escape;
  // a good capacity to reserve.
  size_t jsonSizeHint() const;
  // Every column name that any row has, in byte order, once each.
  const std::vector<std::string>& columns() const { return keys_; }

 private:
  friend class RowDecoder;

  // A cell in eight bytes: the position of its text in the top 40 bits
  // (their highest bit set: in RowText::unescaped, else in RowText::source)
  // and its length in the low 24. A length that does not fit is kept in
  // longLens_. Column names are not stored per cell: rows with the same
  // columns share one shape, the list of their key numbers in order.
  using Cell = uint64_t;
  static constexpr unsigned lenBits = 24;
  static constexpr uint64_t lenMask = (uint64_t{1} << lenBits) - 1;  // also marks a long cell
  static constexpr uint64_t unescapedFlag = uint64_t{1} << 39;
  static constexpr uint64_t maxPos = unescapedFlag - 1;
  static constexpr uint64_t nullRowBit = uint64_t{1} << 63;

  // Cells in chunks of 2 MB: a list of millions of cells grows without
  // copying itself over and over and without a moment at twice its size.
  // The first chunk starts small and grows, so that small lists stay small.
  // Copies of a list share the chunks, which never change once built.
  class Cells {
   public:
    static constexpr unsigned chunkBits = 18;
    static constexpr size_t chunkSize = size_t{1} << chunkBits;  // cells
    size_t size() const { return size_; }
    Cell operator[](size_t i) const { return chunks_[i >> chunkBits].get()[i & (chunkSize - 1)]; }
    void push_back(Cell c) {
      if (size_ == capacity_) grow();
      chunks_[size_ >> chunkBits].get()[size_ & (chunkSize - 1)] = c;
      ++size_;
    }

   private:
    void grow();
    static std::shared_ptr<Cell[]> alloc(size_t n);
    std::vector<std::shared_ptr<Cell[]>> chunks_;
    size_t size_ = 0, capacity_ = 0;
  };

  static Cell makeCell(uint64_t pos, bool unescaped, uint64_t len) {
    return ((pos | (unescaped ? unescapedFlag : 0)) << lenBits) | std::min(len, lenMask);
  }
  uint64_t cellLen(size_t i, Cell c) const {
    uint64_t len = c & lenMask;
    return len == lenMask ? longLen(i) : len;
  }
  uint64_t longLen(size_t i) const;
  std::string_view text(size_t i) const {
    Cell c = cells_[i];
    uint64_t len = cellLen(i, c);
    if (len == 0) return {};
    uint64_t pos = c >> lenBits;
    const std::string& from = (pos & unescapedFlag) ? text_->unescaped : text_->source;
    return std::string_view(from.data() + (pos & maxPos), len);
  }
  const uint32_t* shapeKeys(size_t row) const { return shapeKeys_.data() + shapeStart_[rowShape_[row]]; }
  template <bool Bounded, bool Releasing = false>
  bool appendRows(std::string& out, size_t budget, std::vector<size_t>* ends) const;
  // The least position in RowText::source of the cells of row `i`; nullopt
  // when none of them is there.
  std::optional<uint64_t> sourceStart(size_t i) const;

  bool null_ = false;
  std::shared_ptr<const RowText> text_;
  std::vector<std::string> keys_;  // distinct column names, sorted
  Cells cells_;
  std::vector<std::pair<uint64_t, uint64_t>> longLens_;  // cell number, length; by cell number
  std::vector<uint32_t> shapeKeys_;                      // the key numbers of every shape, back to back
  std::vector<uint32_t> shapeStart_{0};                  // where each shape starts, and one past the last
  std::vector<uint64_t> rowStart_;  // first cell of each row and one past the end; nullRowBit marks null rows
  std::vector<uint32_t> rowShape_;  // shape of each row (0 for a null row)
};

}  // namespace kestrova::json
