#include "mcp/uri_template.hpp"

#include <cctype>
#include <vector>

#include "base/strings.hpp"

namespace kestrova::mcp {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isVarChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }
bool isUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

struct Piece {
  bool expr;
  std::string_view text;  // literal text, or the expression without braces
};

base::Expected<std::vector<Piece>> split(std::string_view t) {
  std::vector<Piece> out;
  size_t i = 0;
  while (i < t.size()) {
    size_t open = t.find('{', i);
    size_t close = t.find('}', i);
    if (close < open) return base::unexpected(base::Error(base::cat("unmatched '}' at offset ", close)));
    if (open == std::string_view::npos) {
      out.push_back({false, t.substr(i)});
      break;
    }
    if (open > i) out.push_back({false, t.substr(i, open - i)});
    if (close == std::string_view::npos)
      return base::unexpected(base::Error(base::cat("unclosed expression at offset ", open)));
    out.push_back({true, t.substr(open + 1, close - open - 1)});
    i = close + 1;
  }
  return out;
}

base::Expected<void> checkExpression(std::string_view e) {
  if (e.empty()) return base::unexpected(base::Error("empty expression"));
  std::string_view ops = "+#./;?&";
  if (ops.find(e[0]) != std::string_view::npos) e.remove_prefix(1);
  if (e.empty()) return base::unexpected(base::Error("missing variable name"));
  size_t i = 0;
  for (;;) {
    size_t start = i;
    while (i < e.size() && (isVarChar(e[i]) || (e[i] == '%' && i + 2 < e.size() + 0 && isHex(e[i + 1]) &&
                                                isHex(e[i + 2]) && (i += 2))))
      ++i;
    if (i == start)
      return base::unexpected(base::Error(base::cat("invalid variable name in ", base::quote(e))));
    if (i < e.size() && e[i] == '*') {
      ++i;
    } else if (i < e.size() && e[i] == ':') {
      size_t d = ++i;
      while (i < e.size() && std::isdigit(static_cast<unsigned char>(e[i]))) ++i;
      if (i == d || i - d > 4)
        return base::unexpected(base::Error(base::cat("invalid prefix modifier in ", base::quote(e))));
    }
    if (i == e.size()) return {};
    if (e[i] != ',')
      return base::unexpected(
          base::Error(base::cat("invalid character ", base::quote(e.substr(i, 1)), " in expression")));
    ++i;
  }
}

}  // namespace

base::Expected<void> validateUriTemplate(std::string_view tmpl) {
  auto pieces = split(tmpl);
  if (!pieces) return base::unexpected(pieces.error());
  for (const auto& p : *pieces) {
    if (p.expr) {
      if (auto r = checkExpression(p.text); !r) return r;
      continue;
    }
    for (char c : p.text)
      if (static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '<' || c == '>' || c == '\\' ||
          c == '^' || c == '`' || c == '|')
        return base::unexpected(
            base::Error(base::cat("invalid literal character ", base::quote(std::string_view(&c, 1)))));
  }
  return {};
}

namespace {

// Where a value that runs to `end` can run on to: past one value character
// or one percent escape; npos at anything else.
size_t nextValueEnd(std::string_view uri, size_t end) {
  if (end >= uri.size()) return std::string_view::npos;
  char c = uri[end];
  if (isUnreserved(c) || c == ',') return end + 1;
  if (c == '%' && end + 2 < uri.size() && isHex(uri[end + 1]) && isHex(uri[end + 2])) return end + 3;
  return std::string_view::npos;
}

}  // namespace

bool matchUriTemplate(std::string_view tmpl, std::string_view uri) {
  auto pieces = split(tmpl);
  if (!pieces) return false;
  const size_t n = pieces->size();
  // An expression's value may hold the text of the literal after it
  // ("{name}.json" against "a.b.json"), and two expressions may follow each
  // other, so the first place where the rest matches is not always the
  // right one: every way of cutting is tried, shortest value first. What
  // failed is remembered per (piece, position); an expression that failed
  // from one position fails from every later one of the same run, whose
  // choices are fewer, so each position is walked once per piece and a long
  // URI costs linear time.
  const size_t width = uri.size() + 1;
  std::vector<bool> failed(n * width, false);
  auto matchFrom = [&](auto& self, size_t k, size_t pos) -> bool {
    if (k == n) return pos == uri.size();
    if (failed[k * width + pos]) return false;
    const Piece& p = (*pieces)[k];
    if (!p.expr) {
      if (uri.substr(pos, p.text.size()) == p.text && self(self, k + 1, pos + p.text.size())) return true;
      failed[k * width + pos] = true;
      return false;
    }
    if (p.text.empty() || std::string_view("+#./;?&").find(p.text[0]) != std::string_view::npos) return false;
    for (size_t end = pos; end != std::string_view::npos; end = nextValueEnd(uri, end))
      if (self(self, k + 1, end)) return true;
    for (size_t end = pos; end != std::string_view::npos; end = nextValueEnd(uri, end))
      failed[k * width + end] = true;
    return false;
  };
  return matchFrom(matchFrom, 0, 0);
}

}  // namespace kestrova::mcp
