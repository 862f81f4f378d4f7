#pragma once

// Writing JSON text the way the documented outputs have it: compact, members
// in the order given (the row lists write theirs sorted by key), strings
// escaped for HTML and always valid UTF-8, as below. A general serialiser
// leaves '<', '>' and '&' as they are; the texts here must come out byte for
// byte the same for any input. See scanner.hpp for the reading side.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "json/value.hpp"

namespace kestrova::json {

// Appends `s` as a JSON string literal. Besides the standard escapes, '<',
// '>' and '&' are written as \u003c, \u003e and \u0026, U+2028 and U+2029 as
// \u2028 and \u2029, and bytes that are not valid UTF-8 as \ufffd, so the text
// is safe to embed in HTML and always valid UTF-8.
void appendString(std::string& out, std::string_view s);

// The same for a string given up as it is written: the pages it was read
// from go back to the system on the way, and it is left empty. Where a text
// of a hundred megabytes is written into the answer that carries it, the
// two are then never held whole at once. It is written `piece` bytes at a
// time, each piece ending where no UTF-8 sequence is cut in two.
void appendStringReleasing(std::string& out, std::string& s, size_t piece = size_t{8} << 20);

// The number of bytes appendString writes for `s`, without writing them.
size_t quotedSize(std::string_view s);

// The one decimal writer; named here too so that JSON writers need not know
// where it lives.
using base::appendInt;

// Appends the value compactly (no white space), members in their order.
void appendValue(std::string& out, const Value& v);

// The compact form of a JSON text; the text itself when it does not parse.
std::string compact(std::string_view text);

// A small helper for writing objects and arrays by hand: it places the commas.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& beginObject() {
    sep();
    out_ += '{';
    first_ = true;
    return *this;
  }
  Writer& endObject() {
    out_ += '}';
    first_ = false;
    return *this;
  }
  Writer& beginArray() {
    sep();
    out_ += '[';
    first_ = true;
    return *this;
  }
  Writer& endArray() {
    out_ += ']';
    first_ = false;
    return *this;
  }
  Writer& key(std::string_view k) {
    sep();
    appendString(out_, k);
    out_ += ':';
    first_ = true;
    return *this;
  }
  Writer& string(std::string_view s) {
    sep();
    appendString(out_, s);
    return *this;
  }
  Writer& integer(int64_t v) {
    sep();
    appendInt(out_, v);
    return *this;
  }
  Writer& boolean(bool b) {
    sep();
    out_ += b ? "true" : "false";
    return *this;
  }
  Writer& null() {
    sep();
    out_ += "null";
    return *this;
  }
  // Inserts JSON text that is already encoded.
  Writer& raw(std::string_view json) {
    sep();
    out_ += json;
    return *this;
  }

  std::string& out() { return out_; }

 private:
  void sep() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace kestrova::json
