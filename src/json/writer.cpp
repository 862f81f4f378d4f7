#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cstring>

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

// Whether any of the eight bytes at p is special: below 0x20, non-ASCII, or
// one of the five escaped characters (word-at-a-time tests; a false positive
// only sends the bytes through the byte loop).
inline bool mayNeedEscape(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto zeroByte = [&](uint64_t v) { return (v - ones) & ~v & highs; };
  uint64_t hit = w & highs;               // non-ASCII
  hit |= (w - 0x20 * ones) & ~w & highs;  // below 0x20
  hit |= zeroByte(w ^ ('"' * ones)) | zeroByte(w ^ ('\\' * ones)) | zeroByte(w ^ ('<' * ones)) |
         zeroByte(w ^ ('>' * ones)) | zeroByte(w ^ ('&' * ones));
  return hit != 0;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  out += '"';
  out.reserve(out.size() + n + n / 16 + 2);  // escapes are rare: one allocation, no regrowth
  size_t run = 0;                            // start of the pending run of plain bytes
  size_t i = 0;
  while (i < n) {
    // Plain text goes eight bytes at a time.
    while (i + 8 <= n && !mayNeedEscape(p + i)) i += 8;
    if (i >= n) break;
    unsigned char c = p[i];
    if (!special[c]) {
      ++i;
      continue;
    }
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
