#pragma once

// Why this JSON code is ours and not Boost.JSON (which the benchmarks use as
// a baseline):
// - Error texts reach users verbatim, in tool results and log lines, and
//   they are documented word for word: "unexpected end of JSON input",
//   "invalid character 'x' looking for beginning of value", "invalid
//   character '}' after object key", "exceeded max depth", and the type
//   errors of the answer decoders (row 3, column "Date": expected a string
//   or null, got number). A general library reports its own codes
//   at its own positions; reproducing these from them is a second parser.
// - The peer's bytes are kept: a number stays its literal text ("1.50",
//   integers past 64 bits), members stay in source order with duplicates,
//   every value knows its byte span so tool arguments go on exactly as sent,
//   and strings are not checked for UTF-8 on the way in (the writer turns
//   bad bytes into U+FFFD on the way out). A lone surrogate escape reads as
//   U+FFFD instead of failing.
// - Tabular answers of tens of megabytes are decoded in one pass without a
//   tree, their cells left as views of the received text (rows.hpp); the
//   benchmark shows what that is worth against parse-then-serialise.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::json {

// Low-level, allocation-free reading of JSON tokens. Both the DOM parser and
// the streaming decoders of large answers sit on it. On failure it records a
// message (and returns false); callers stop at the first failure.
class Scanner {
 public:
  static constexpr int maxDepth = 10000;

  explicit Scanner(std::string_view src, size_t pos = 0) : src_(src), pos_(pos) {}

  std::string_view source() const { return src_; }
  size_t pos() const { return pos_; }
  void setPos(size_t p) { pos_ = p; }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // What the first failure was: the input ended inside a value (Truncated;
  // more bytes could still complete it) or it holds something no more bytes
  // can mend (Malformed). Callers that wait for input branch on this, never
  // on the text.
  enum class ErrorKind { None, Truncated, Malformed };
  ErrorKind errorKind() const { return errorKind_; }

  void skipWs() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  // The next non-white-space byte, or 0 at the end of input.
  char peek() {
    skipWs();
    return pos_ < src_.size() ? src_[pos_] : '\0';
  }
  bool atEnd() { return peek() == '\0' && pos_ >= src_.size(); }

  // Consumes `c` after white space, or fails with "invalid character ... <context>".
  bool expect(char c, const char* context);

  // Reads a string token. When it holds no escapes the result views the
  // source; otherwise it is decoded into `scratch` and views that.
  bool readString(std::string_view& out, std::string& scratch) {
    if (peek() != '"') return failUnexpected("looking for beginning of value");
    ++pos_;
    return readStringRest(out, scratch);
  }

  // Reads a number literal and returns its text.
  bool readNumber(std::string_view& out);

  // Reads true, false or null.
  bool readLiteral(std::string_view& out);

  // Reads an object member's key and the ':' after it (white space around
  // both allowed). `key` views the source or `scratch`, as with readString.
  bool readKey(std::string_view& key, std::string& scratch) {
    return openKey() && readStringRest(key, scratch) && closeKey();
  }

  // At the '{' or '[' that peek() has just shown: consumes it, and its
  // closing bracket too when the container is empty. Whether an element
  // follows.
  bool enter() {
    const char close = src_[pos_] == '{' ? '}' : ']';
    ++pos_;
    if (peek() != close) return true;
    ++pos_;
    return false;
  }

  // After a value inside an object (`close` is '}') or an array (']'):
  // consumes the comma before the next one (Next) or the closing bracket
  // (Close); anything else fails in the reader's wording (Error).
  enum class Step { Next, Close, Error };
  Step afterElement(char close) {
    char c = peek();
    if (c == ',' || c == close) {
      ++pos_;
      return c == ',' ? Step::Next : Step::Close;
    }
    failUnexpected(close == '}' ? "after object key:value pair" : "after array element");
    return Step::Error;
  }

  // How far a skipValue that ran out of input got. Handed to the next call
  // over the same text with more bytes after it, skipping goes on from
  // there instead of from the value's first byte, with the same outcome as
  // a fresh start: a value arriving in pieces is checked in time
  // proportional to its size. Positions are offsets into the source.
  struct SkipState {
    enum class Step : unsigned char { Value, Open, Key, Colon, After, InString, InKey };
    Step step = Step::Value;
    bool begun = false;
    size_t resume = 0;  // where to go on, once begun
    std::string open;   // '{' or '[' per open container
  };

  // Skips one whole value, checking its syntax.
  bool skipValue(int depth = 0) {
    SkipState st;
    return skipValue(st, depth);
  }
  // The same, going on from where `st` stopped (from pos() when it has not
  // begun). On a Truncated failure `st` holds where to go on.
  bool skipValue(SkipState& st, int depth = 0);

  // Records a failure (the first one wins) and returns false.
  bool fail(std::string msg);
  bool failUnexpected(const char* context);

 private:
  // The two ends of an object key, for readKey and skipValue alike: its
  // opening quote after white space, and the ':' after its closing quote.
  bool openKey() {
    if (peek() != '"') return failUnexpected("looking for beginning of object key string");
    ++pos_;
    return true;
  }
  bool closeKey() { return expect(':', "after object key"); }

  // The rest of a string token from pos_, just after its opening quote, as
  // readString gives it.
  bool readStringRest(std::string_view& out, std::string& scratch);

  // The rest of a string token from pos_, which is just after its opening
  // quote or at a point where an earlier call stopped. On running out of
  // input `resume` is where to go on: never inside an escape.
  bool skipStringRest(size_t& resume);

  std::string_view src_;
  size_t pos_ = 0;
  std::string error_;
  ErrorKind errorKind_ = ErrorKind::None;
};

// The kind of the JSON value whose first byte is `c`, as type errors name it
// ("object", "array", "string", "bool", "null", "number").
const char* kindAt(char c);

// "invalid character 'x' <context>" in the reader's wording.
std::string invalidCharacter(char c, const char* context);

}  // namespace kestrova::json
