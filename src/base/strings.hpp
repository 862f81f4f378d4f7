#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestrova::base {

// Go's %q: the text in double quotes with backslash escapes for quotes,
// backslashes, control and non-printing characters; invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

// Appends the decimal form of an integer.
void appendInt(std::string& out, long long v);

// Without leading and trailing blanks, which are spaces and tabs only: the
// optional white space around HTTP header values and list items.
std::string_view trimBlanks(std::string_view s);

// Without leading and trailing ASCII white space (space, \t, \n, \v, \f,
// \r): a command-line argument that a script passes with a line end or a
// tab around it reads as the same argument.
std::string_view trimWhiteSpace(std::string_view s);

// The most of one value a log line shows: an answer's body or a URL can run
// to megabytes, and a broken back end must not fill the disk.
inline constexpr size_t logValueLimit = 64 * 1024;

// `s` when it fits in `limit` bytes; else its first `limit` bytes (never
// ending inside a UTF-8 sequence) followed by "… (N more bytes)".
std::string clipForLog(std::string_view s, size_t limit = logValueLimit);

// ASCII letters in lower case, other bytes as they are: host names and
// schemes compare without regard to case.
std::string asciiLower(std::string_view s);

// The one table of hexadecimal digits; escapes, cursors and ids all spell
// bytes with it.
inline constexpr char hexLower[] = "0123456789abcdef";
inline constexpr char hexUpper[] = "0123456789ABCDEF";

// Appends a byte as two hexadecimal digits from `digits` (hexLower or hexUpper).
inline void appendHexByte(std::string& out, unsigned char c, const char* digits = hexLower) {
  out += digits[c >> 4];
  out += digits[c & 15];
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace detail {
inline void catOne(std::string& out, std::string_view s) { out += s; }
inline void catOne(std::string& out, const char* s) { out += s; }
inline void catOne(std::string& out, const std::string& s) { out += s; }
inline void catOne(std::string& out, char c) { out += c; }
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, char> &&
         !std::is_same_v<I, bool>) void catOne(std::string& out, I v) {
  appendInt(out, static_cast<long long>(v));
}
}  // namespace detail

// Concatenates texts and integers; the project's stand-in for a formatter.
template <class... A>
std::string cat(const A&... parts) {
  std::string out;
  (detail::catOne(out, parts), ...);
  return out;
}

}  // namespace kestrova::base
