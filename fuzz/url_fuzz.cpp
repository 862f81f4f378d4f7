// URL parsing: a URL that parses prints as a text that parses to the same
// URL and prints the same again; and no redacted form, nor the error of a
// text that does not parse, still holds the password.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "fuzz_check.hpp"

using namespace kestrova;
using kestrova::fuzz::check;

namespace {

bool sameUrl(const base::Url& a, const base::Url& b) {
  return a.scheme == b.scheme && a.opaque == b.opaque && a.hasUser == b.hasUser && a.user == b.user &&
         a.password == b.password && a.host == b.host && a.path == b.path && a.rawQuery == b.rawQuery &&
         a.forceQuery == b.forceQuery && a.fragment == b.fragment;
}

// Where the password of a parsed URL's text starts and ends: after the first
// ':' of the authority's userinfo, up to the last '@' of the authority.
struct Span {
  size_t begin = 0, end = 0;
};
std::optional<Span> passwordIn(std::string_view text) {
  size_t start = text.find("//");
  if (start == std::string_view::npos) return std::nullopt;
  start += 2;
  size_t authEnd = text.find_first_of("/?#", start);
  std::string_view auth = text.substr(start, authEnd == std::string_view::npos ? text.npos : authEnd - start);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Span{start + colon + 1, start + at};
}

// `redacted` is `text` with at least the password span replaced by "xxxxx".
void checkHidden(std::string_view text, std::string_view redacted, Span pw, std::string_view what) {
  std::string head = std::string(text.substr(0, pw.begin)) + "xxxxx";
  check(redacted.substr(0, head.size()) == head, what, redacted);
  std::string_view tail = redacted.substr(head.size());
  check(text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail &&
            text.size() - tail.size() >= pw.end,
        what, redacted);
}

using Parser = base::Expected<base::Url> (*)(std::string_view);

void checkParsed(std::string_view s, const base::Url& u, Parser parser) {
  std::string printed = u.toString();
  auto again = parser(printed);
  check(again.has_value(), "a printed URL does not parse", printed);
  check(sameUrl(u, *again), "a printed URL parses to another URL", printed);
  check(again->toString() == printed, "printing a URL is not stable", again->toString());

  if (!u.password) return;
  base::Url hidden = u;
  hidden.password = "xxxxx";
  check(u.redacted() == hidden.toString(), "redacted() differs from the URL with its password hidden",
        u.redacted());
  if (u.password->empty()) return;
  if (auto pw = passwordIn(printed))
    checkHidden(printed, base::redactUrl(printed), *pw, "redactUrl left the password");
  if (auto pw = passwordIn(s)) checkHidden(s, base::redactUrl(s), *pw, "redactUrl left the typed password");
}

// Another letter that is no hex digit, for one that is no hex digit: escapes
// keep their values and validity, so a text changed this way parses, or
// fails, the same way.
char sameKind(char c) {
  for (char base : {'g', 'G'}) {
    if (c < base || c > base + 19) continue;
    int i = c - base;
    return static_cast<char>(base + (i % 2 == 0 ? i + 1 : i - 1));  // g<->h, i<->j, ...
  }
  return c;
}

// A failed parse quotes the text with its password hidden, and a reason
// that would quote a piece of the password leaves the piece out: so the
// error must not change when the password does. The password is what
// redactUrl hides (from the userinfo's ':' to the text's last '@'); it is
// changed letter for letter, which keeps the parse failing the same way.
void checkError(std::string_view s, const std::string& message, Parser parser) {
  size_t start = s.find("//");
  if (start == std::string_view::npos) return;
  start += 2;
  size_t at = s.rfind('@');
  if (at == std::string_view::npos || at < start) return;
  size_t colon = s.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return;
  std::string other(s);
  for (size_t i = start + colon + 1; i < at; ++i) other[i] = sameKind(other[i]);
  auto changed = parser(other);
  check(!changed, "changing the password's letters makes a text parse", other);
  check(changed.error().message == message, "a parse error shows the password",
        message + "\n  " + changed.error().message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto u = base::parseUrl(s))
    checkParsed(s, *u, base::parseUrl);
  else
    checkError(s, u.error().message, base::parseUrl);
  if (auto r = base::parseRequestUri(s))
    checkParsed(s, *r, base::parseRequestUri);
  else
    checkError(s, r.error().message, base::parseRequestUri);
  return 0;
}
