#include "json/writer.hpp"

#include <algorithm>
#include <cstdint>

#include "base/large_string.hpp"
#include "base/memory.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "json/plain_run.hpp"

namespace kestrova::json {
namespace {

// Writes the low 16 bits of `v` as four hex digits, high byte first: 0x2028 is split into 0x20 and
// 0x28. A code point above 0xffff would lose its upper bits; the callers here pass ASCII, U+2028
// or U+2029.
void appendU(std::string& out, unsigned v) {
  out += "\\u";
  base::appendHexByte(out, static_cast<unsigned char>(v >> 8));
  base::appendHexByte(out, static_cast<unsigned char>(v));
}

// Length of the valid UTF-8 sequence at p (non-ASCII lead), 0 when invalid.
size_t utf8Len(const unsigned char* p, size_t avail, char32_t& r) { return base::decodeUtf8(p, avail, r); }

inline size_t skipPlain(const unsigned char* p, size_t i, size_t n) {
  return runEnd<Run::Written>(reinterpret_cast<const char*>(p), i, n);
}

constexpr size_t largeString = size_t{1} << 20;

}  // namespace

namespace {

// The escaped text of `s`, no quotes around it.
void appendEscaped(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t run = 0;  // start of the pending run of plain bytes
  for (size_t i = 0; (i = skipPlain(p, i, n)) < n;) {
    unsigned char c = p[i];
    if (c >= 0x80) {
      char32_t r;
      size_t len = utf8Len(p + i, n - i, r);
      if (len != 0 && r != 0x2028 && r != 0x2029) {
        i += len;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (len == 0) {
        out += "\\ufffd";
        i += 1;
      } else {
        appendU(out, r);
        i += len;
      }
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: appendU(out, c); break;
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
}

// Escapes are rare: one allocation, no regrowth. A string of megabytes (a
// report's whole text, written into its answer) may hold a quote in every
// few bytes, though, and regrowing would hold it almost three times over
// for a moment: its exact size is worth the extra pass, with room for what
// usually closes the text it is written into, so that the last bytes of
// that do not move it all either.
void reserveFor(std::string& out, std::string_view s) {
  const size_t n = s.size();
  if (n >= largeString)
    base::reserveLarge(out, out.size() + quotedSize(s) + 256);
  else
    out.reserve(out.size() + n + n / 16 + 2);
}

// Where a piece of `s` ending near `at` may end without cutting a UTF-8
// sequence in two: before the lead byte of one that `at` is inside of.
// Three continuation bytes with no lead before them belong to no sequence,
// and each is written on its own anyway.
size_t pieceEnd(std::string_view s, size_t at) {
  if (at >= s.size()) return s.size();
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80; };
  for (size_t back = 0; back < 4 && back <= at; ++back) {
    if (!continuation(at - back)) return at - back;
  }
  return at;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out += '"';
  reserveFor(out, s);
  appendEscaped(out, s);
  out += '"';
}

void appendStringReleasing(std::string& out, std::string& s, size_t piece) {
  out += '"';
  reserveFor(out, s);
  const std::string_view all(s);
  // Only whole pages go back, so each release starts where the last one's
  // pages ended, not where its piece did.
  size_t released = 0;
  for (size_t at = 0; at < all.size();) {
    // A piece that would end before it starts (a sequence longer than the
    // piece) ends after the sequence instead.
    size_t end = pieceEnd(all, at + piece);
    if (end <= at) end = pieceEnd(all, at + piece + 4);
    appendEscaped(out, all.substr(at, end - at));
    base::releasePages(all.data() + released, end - released);
    const auto start = reinterpret_cast<uintptr_t>(all.data());
    const uintptr_t pagesTo = (start + end) & ~uintptr_t{base::hugePageSize - 1};
    if (pagesTo > start) released = std::max(released, static_cast<size_t>(pagesTo - start));
    at = end;
  }
  out += '"';
  std::string().swap(s);
}

size_t quotedSize(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // Counts the bytes as if copied unchanged, plus two quotes; the loop adds what the escapes cost
  // on top. For 'a', 0xff, 'b' that is 3 + 2 + 5 = 10.
  size_t n = s.size(), size = n + 2;
  for (size_t i = 0; (i = skipPlain(p, i, n)) < n;) {
    unsigned char c = p[i];
    if (c >= 0x80) {
      char32_t r;
      size_t len = utf8Len(p + i, n - i, r);
      if (len == 0) {
        size += 5;  // one byte becomes \ufffd
        len = 1;
      } else if (r == 0x2028 || r == 0x2029) {
        size += 6 - len;
      }
      i += len;
      continue;
    }
    bool shortEscape = c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t';
    size += shortEscape ? 1 : 5;
    ++i;
  }
  return size;
}

// Numbers go out as their source literal, so no precision is lost. A folded container has no
// elements built and would come out as [] or {}; unfold it first.
void appendValue(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case Kind::Number: out += v.text; break;
    case Kind::String: appendString(out, v.text); break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items) {
        if (!first) out += ',';
        first = false;
        appendValue(out, item);
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.members) {
        if (!first) out += ',';
        first = false;
        appendString(out, m.key);
        out += ':';
        appendValue(out, m.value);
      }
      out += '}';
      break;
    }
  }
}

std::string compact(std::string_view text) {
  auto v = parse(text);
  if (!v) return std::string(text);
  std::string out;
  // A first guess: escaping can make the result longer than the input, as '<' grows from one byte
  // to six.
  out.reserve(text.size());
  appendValue(out, *v);
  return out;
}

}  // namespace kestrova::json
