/*
 * Small text helpers that keep no state between calls. The trimmers return views into the caller's
 * bytes, which must outlive the result, while the others write to a string. Quoting decodes its
 * input one UTF-8 sequence at a time and picks a form for each; clipping looks only at the bytes
 * near the cut.
 */
#include "base/strings.hpp"

#include <charconv>

#include "base/utf8.hpp"

namespace kestrova::base {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  return decodeUtf8(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, r);
}

bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  return true;
}

// Both loops test for empty first, so a text made only of trimmed characters ends as an empty
// view.
template <class Pred>
std::string_view trimWhile(std::string_view s, Pred trimmed) {
  while (!s.empty() && trimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && trimmed(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void appendInt(std::string& out, long long v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits
  // and its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

std::string_view trimBlanks(std::string_view s) {
  return trimWhile(s, [](char c) { return c == ' ' || c == '\t'; });
}

std::string_view trimWhiteSpace(std::string_view s) {
  return trimWhile(
      s, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; });
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    // Only the one bad byte is escaped and skipped, so a valid sequence right after it still
    // decodes.
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      appendHexByte(out, c);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          int width = r < 0x80 ? 2 : (r <= 0xFFFF ? 4 : 8);
          out += width == 2 ? "\\x" : (width == 4 ? "\\u" : "\\U");
          for (int k = width - 1; k >= 0; --k) out += hexLower[(r >> (4 * k)) & 15];
        }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string clipForLog(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // The text is longer than limit here, so s[keep], the first byte dropped, exists. With "abc€def"
  // and limit 4 it is the second byte of the euro sign; one step back keeps "abc" and reports 6
  // more bytes.
  size_t keep = limit;
  // Back off over continuation bytes to the start of the cut sequence.
  for (size_t back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80; ++back)
    --keep;
  if ((static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) keep = limit;  // not UTF-8 anyway
  std::string out(s.substr(0, keep));
  out += "\u2026 (";
  appendInt(out, static_cast<long long>(s.size() - keep));
  out += " more bytes)";
  return out;
}

}  // namespace kestrova::base
