#include "json/object_fields.hpp"

#include <charconv>

#include "base/strings.hpp"
#include "json/scanner.hpp"
#include "json/value.hpp"

namespace kestrova::json {

const MemberSpan* findField(const std::vector<MemberSpan>& members, std::string_view name) {
  const MemberSpan* folded = nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == name) return &*it;
    if (!folded && equalFold(it->key, name)) folded = &*it;
  }
  return folded;
}

base::Expected<std::vector<MemberSpan>> objectMembers(std::string_view src) {
  Scanner sc(src);
  std::vector<MemberSpan> out;
  std::string_view tok;
  std::string scratch;
  auto syntax = [&] { return base::unexpected(base::Error(sc.error())); };
  auto trailing = [&]() -> bool {
    if (sc.atEnd()) return true;
    sc.fail(invalidCharacter(src[sc.pos()], "after top-level value"));
    return false;
  };
  char c = sc.peek();
  if (c == '{') {
    if (sc.enter()) {
      for (;;) {
        if (!sc.readKey(tok, scratch)) return syntax();
        MemberSpan m;
        m.key.assign(tok);
        sc.skipWs();
        m.begin = sc.pos();
        if (!sc.skipValue(1)) return syntax();
        m.end = sc.pos();
        out.push_back(std::move(m));
        Scanner::Step step = sc.afterElement('}');
        if (step == Scanner::Step::Error) return syntax();
        if (step == Scanner::Step::Close) break;
      }
    }
    if (!trailing()) return syntax();
    return out;
  }
  size_t start = sc.pos();
  if (!sc.skipValue() || !trailing()) return syntax();
  if (c == 'n' && src.substr(start, 4) == "null") return out;
  return base::unexpected(base::Error(base::cat("expected an object or null, got ", kindAt(c))));
}

base::Expected<std::string> decodeStringField(std::string_view src, const MemberSpan& m,
                                              std::string_view name) {
  Scanner sc(src.substr(0, m.end), m.begin);
  char c = sc.peek();
  std::string_view tok;
  std::string scratch;
  if (c == '"') {
    if (!sc.readString(tok, scratch)) return base::unexpected(base::Error(sc.error()));
    return std::string(tok);
  }
  if (c == 'n' && sc.readLiteral(tok) && tok == "null") return std::string();
  return base::unexpected(
      base::Error(base::cat("field ", base::quote(name), ": expected a string or null, got ", kindAt(c))));
}

base::Expected<int64_t> decodeInt64Field(std::string_view src, const MemberSpan& m, std::string_view name) {
  Scanner sc(src.substr(0, m.end), m.begin);
  char c = sc.peek();
  std::string_view tok;
  if (c == 'n' && sc.readLiteral(tok) && tok == "null") return int64_t{0};
  if (c == '-' || (c >= '0' && c <= '9')) {
    if (!sc.readNumber(tok)) return base::unexpected(base::Error(sc.error()));
    int64_t v = 0;
    auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    if (ec == std::errc() && p == tok.data() + tok.size()) return v;
    return base::unexpected(base::Error(
        base::cat("field ", base::quote(name), ": number ", tok, " is not an integer in the 64-bit range")));
  }
  return base::unexpected(
      base::Error(base::cat("field ", base::quote(name), ": expected an integer or null, got ", kindAt(c))));
}

}  // namespace kestrova::json
