#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/utf8.hpp"

namespace kestrova::json {
namespace {

// 0: copy as is; 1: needs an escape or a closer look (non-ASCII).
constexpr std::array<uint8_t, 256> makeTable() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int i = 0x80; i < 0x100; ++i) t[i] = 1;
  return t;
}
constexpr auto special = makeTable();

const char hex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned v) {
  char b[6] = {'\\', 'u', hex[(v >> 12) & 15], hex[(v >> 8) & 15], hex[(v >> 4) & 15], hex[v & 15]};
  out.append(b, 6);
}

// Length of the valid UTF-8 sequence at p (non-ASCII lead), 0 when invalid.
size_t utf8Len(const unsigned char* p, size_t avail, char32_t& r) { return base::decodeUtf8(p, avail, r); }

// The index of the first byte at or after i that needs an escape or a closer
// look (below 0x20, non-ASCII, or one of the five escaped characters); n when
// there is none. Sixteen bytes at a time: answers carry tens of kilobytes of
// Markdown, and this scan is most of the cost of writing them.
inline size_t skipPlain(const unsigned char* p, size_t i, size_t n) {
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A signed comparison: bytes from 0x80 on are negative, so this one test
    // finds both control characters and non-ASCII bytes.
    __m128i hit = _mm_cmplt_epi8(v, space);
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, lt),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    if (int mask = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < n && !special[p[i]]) ++i;
  return i;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  out += '"';
  out.reserve(out.size() + n + n / 16 + 2);  // escapes are rare: one allocation, no regrowth
  size_t run = 0;                            // start of the pending run of plain bytes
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
  out += '"';
}

size_t quotedSize(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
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

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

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
  out.reserve(text.size());
  appendValue(out, *v);
  return out;
}

}  // namespace kestrova::json
