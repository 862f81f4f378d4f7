#include "base/log_text.hpp"

#include "base/byte_scan.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace kestrova::base {
namespace {

// Where the plain copying stops: control bytes, DEL and every byte from 0x80.
// Most entries are ASCII through and through, so the scan over them finds
// nothing and the text goes out in one append.
using Stop = StopBytes<true, true, 0x7f>;

void appendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: out += "\\x"; appendHexByte(out, c);
  }
}

bool viewerControl(char32_t r) { return (r >= 0x80 && r <= 0x9f) || r == 0x2028 || r == 0x2029; }

}  // namespace

void appendLogText(std::string& out, std::string_view text) {
  const char* s = text.data();
  const size_t n = text.size();
  size_t i = Stop::find(s, 0, n);
  if (i == n) {
    out.append(text);
    return;
  }
  size_t copied = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t next = i + 1;
    if (c < 0x80) {
      out.append(s + copied, i - copied);
      appendControl(out, c);
      copied = next;
    } else {
      char32_t r = 0;
      size_t len = decodeUtf8(reinterpret_cast<const unsigned char*>(s + i), n - i, r);
      if (len == 0) {
        out.append(s + copied, i - copied);
        out += "\\x";
        appendHexByte(out, c);
        copied = next;
      } else {
        next = i + len;
        if (viewerControl(r)) {
          out.append(s + copied, i - copied);
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += hexLower[(r >> shift) & 15];
          copied = next;
        }
      }
    }
    i = Stop::find(s, next, n);
  }
  out.append(s + copied, n - copied);
}

}  // namespace kestrova::base
