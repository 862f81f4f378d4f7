#pragma once

// The one-pass decoder of row lists (see row_list.hpp): cells stay views of
// the answer text, and each list keeps its columns in byte order.

#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "json/row_list.hpp"
#include "json/scanner.hpp"

namespace kestrova::json {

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

// Decodes a whole text that must be one row list with nothing but white
// space after it. Null gives a null list.
base::Expected<RowList> decodeRows(std::string text);
// The same on a fresh decoder, which keeps the text for the caller to show
// when decoding fails.
base::Expected<RowList> decodeWhole(RowDecoder& d);

}  // namespace kestrova::json
