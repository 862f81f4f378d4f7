#pragma once

// Lists of flat string rows, as servers send tables: a JSON array (or null)
// of objects (or nulls) whose member values are strings (or null). Such
// answers run to many megabytes, so they are decoded in one pass over the
// text without building a tree, and kept compactly: the cells point into the
// answer text itself, which the lists take over, and each list stores its
// distinct column names once.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "json/scanner.hpp"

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
// "". A copy shares the text and copies the cell tables; a list is never
// changed after it is built.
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

   private:
    friend class RowList;
    const RowList* list_ = nullptr;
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
  // The number of bytes appendJSON writes when no string needs an escape;
  // a good capacity to reserve.
  size_t jsonSizeHint() const;

 private:
  friend class RowDecoder;
  struct Cell {
    uint64_t pos;  // top bit: in RowText::unescaped, else in RowText::source
    uint32_t len;
    uint32_t key;  // index into keys_
  };
  static constexpr uint64_t nullRowBit = uint64_t{1} << 63;
  static constexpr uint64_t unescapedBit = uint64_t{1} << 63;

  // Cells in chunks of 2 MB: a list of millions of cells grows without
  // copying itself over and over and without a moment at twice its size.
  // The first chunk starts small and grows, so that small lists stay small.
  // Copies of a list share the chunks, which never change once built.
  class Cells {
   public:
    static constexpr unsigned chunkBits = 17;
    static constexpr size_t chunkSize = size_t{1} << chunkBits;  // cells
    size_t size() const { return size_; }
    Cell& operator[](size_t i) { return chunks_[i >> chunkBits].get()[i & (chunkSize - 1)]; }
    const Cell& operator[](size_t i) const { return chunks_[i >> chunkBits].get()[i & (chunkSize - 1)]; }
    void push_back(const Cell& c) {
      if (size_ == capacity_) grow();
      (*this)[size_++] = c;
    }

   private:
    void grow();
    static std::shared_ptr<Cell[]> alloc(size_t n);
    std::vector<std::shared_ptr<Cell[]>> chunks_;
    size_t size_ = 0, capacity_ = 0;
  };

  std::string_view text(const Cell& c) const;

  bool null_ = false;
  std::shared_ptr<const RowText> text_;
  std::vector<std::string> keys_;  // distinct column names, sorted
  Cells cells_;
  std::vector<uint64_t> rowStart_;  // first cell of each row and one past the end; nullRowBit marks null rows
};

// Decodes row lists out of one JSON text, which it takes over; every list it
// produces shares that text. The scanner is exposed so that a caller can walk
// an enclosing structure (an object whose members are lists) itself.
class RowDecoder {
 public:
  explicit RowDecoder(std::string source);

  Scanner& scanner() { return sc_; }
  std::string_view source() const { return text_->source; }

  enum class Outcome { Ok, TypeError, SyntaxError };
  // Decodes the value at the scanner's position and leaves the scanner after
  // it. TypeError: the value is well-formed JSON of the wrong shape; the
  // scanner is after it and typeError() says what was wrong. SyntaxError:
  // the scanner's error says what.
  Outcome decode(RowList& out);
  const std::string& typeError() const { return typeError_; }

 private:
  Outcome fail(size_t valueStart, std::string msg);

  std::shared_ptr<RowText> text_;
  Scanner sc_;
  std::string typeError_;
  std::string scratch_;
};

// The kind of the JSON value whose first byte is `c`, as type errors name it
// ("object", "array", "string", "bool", "null", "number").
const char* kindAt(char c);

// Decodes a whole text that must be one row list with nothing but white
// space after it. Null gives a null list.
base::Expected<RowList> decodeRows(std::string text);
// The same on a fresh decoder, which keeps the text for the caller to show
// when decoding fails.
base::Expected<RowList> decodeWhole(RowDecoder& d);

// Finds the member that a field named `name` takes its value from: the last
// member with exactly that name, else the last whose name matches it without
// regard to ASCII letter case. The object's members are given as spans.
struct MemberSpan {
  std::string key;
  size_t begin = 0, end = 0;  // the value's bytes in the source
};
const MemberSpan* findField(const std::vector<MemberSpan>& members, std::string_view name);

// Reads the value spans of an object's members (null gives none). Fails with
// the reader's syntax error, or with "expected an object or null, got <kind>".
base::Expected<std::vector<MemberSpan>> objectMembers(std::string_view src);

// Field decoders for small objects read with objectMembers: a string (or
// null, giving ""), and an integer within the signed 64-bit range (or null,
// giving 0). Errors name the field: `field "<name>": expected ...`.
base::Expected<std::string> decodeStringField(std::string_view src, const MemberSpan& m,
                                              std::string_view name);
base::Expected<int64_t> decodeInt64Field(std::string_view src, const MemberSpan& m, std::string_view name);

}  // namespace kestrova::json
