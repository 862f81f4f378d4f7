#include "json/scanner.hpp"

#include <cstring>

#include "base/strings.hpp"
#include "json/plain_run.hpp"

namespace kestrova::json {
namespace {

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const char* kindAt(char c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

std::string invalidCharacter(char c, const char* context) {
  std::string q;
  switch (c) {
    case '\'': q = "'\\''"; break;
    case '"': q = "'\"'"; break;
    case '\n': q = "'\\n'"; break;
    case '\r': q = "'\\r'"; break;
    case '\t': q = "'\\t'"; break;
    default: {
      unsigned char u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7F) {
        q = "'\\x";
        base::appendHexByte(q, u);
        q += '\'';
      } else if (u >= 0x80) {
        q = "'\\ufffd'";
      } else {
        q = std::string("'") + c + "'";
      }
    }
  }
  return "invalid character " + q + " " + context;
}

bool Scanner::fail(std::string msg) {
  if (!error_.empty()) return false;
  error_ = std::move(msg);
  // Every reader step that runs out of input stops at the end of the source
  // before it fails; any other failure points at the offending byte.
  errorKind_ = pos_ >= src_.size() ? ErrorKind::Truncated : ErrorKind::Malformed;
  return false;
}

bool Scanner::failUnexpected(const char* context) {
  skipWs();
  if (pos_ >= src_.size()) return fail("unexpected end of JSON input");
  return fail(invalidCharacter(src_[pos_], context));
}

bool Scanner::expect(char c, const char* context) {
  if (peek() == c && pos_ < src_.size()) {
    ++pos_;
    return true;
  }
  return failUnexpected(context);
}

bool Scanner::readStringRest(std::string_view& out, std::string& scratch) {
  const size_t start = pos_;
  const char* s = src_.data();
  size_t n = src_.size();
  // Fast path: no escapes and no control bytes.
  size_t i = runEnd<Run::Token>(s, start, n);
  if (i < n && s[i] == '"') {
    out = src_.substr(start, i - start);
    pos_ = i + 1;
    return true;
  }
  scratch.assign(s + start, i - start);
  while (i < n) {
    char c = s[i];
    if (c == '"') {
      out = scratch;
      pos_ = i + 1;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      pos_ = i;
      return fail(invalidCharacter(c, "in string literal"));
    }
    if (c != '\\') {
      size_t j = runEnd<Run::Token>(s, i + 1, n);
      scratch.append(s + i, j - i);
      i = j;
      continue;
    }
    if (++i >= n) break;
    char e = s[i++];
    switch (e) {
      case '"': scratch += '"'; break;
      case '\\': scratch += '\\'; break;
      case '/': scratch += '/'; break;
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'u': {
        auto hex4 = [&](size_t at, char32_t& r) -> int {
          // 1 ok, 0 truncated, -1 bad digit at index returned through `at`
          r = 0;
          for (size_t k = 0; k < 4; ++k) {
            if (at + k >= n) return 0;
            int h = base::hexValue(s[at + k]);
            if (h < 0) {
              pos_ = at + k;
              return -1;
            }
            r = (r << 4) | static_cast<char32_t>(h);
          }
          return 1;
        };
        char32_t r;
        int ok = hex4(i, r);
        if (ok == 0) {
          pos_ = n;
          return fail("unexpected end of JSON input");
        }
        if (ok < 0) return fail(invalidCharacter(s[pos_], "in \\u hexadecimal character escape"));
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          char32_t lo;
          if (i + 1 < n && s[i] == '\\' && s[i + 1] == 'u' && hex4(i + 2, lo) == 1 && lo >= 0xDC00 &&
              lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        appendUtf8(scratch, r);
        break;
      }
      default: pos_ = i - 1; return fail(invalidCharacter(e, "in string escape code"));
    }
  }
  pos_ = n;
  return fail("unexpected end of JSON input");
}

bool Scanner::readNumber(std::string_view& out) {
  peek();
  const char* s = src_.data();
  size_t n = src_.size();
  size_t i = pos_;
  size_t start = i;
  auto end = [&] {
    pos_ = i;
    return fail("unexpected end of JSON input");
  };
  auto bad = [&](const char* ctx) {
    pos_ = i;
    return fail(invalidCharacter(s[i], ctx));
  };
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return end();
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && isDigit(s[i])) ++i;
  } else {
    return bad("in numeric literal");
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n) return end();
    if (!isDigit(s[i])) return bad("after decimal point in numeric literal");
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n) return end();
    if (!isDigit(s[i])) return bad("in exponent of numeric literal");
    while (i < n && isDigit(s[i])) ++i;
  }
  out = src_.substr(start, i - start);
  pos_ = i;
  return true;
}

bool Scanner::readLiteral(std::string_view& out) {
  peek();
  static const char* const words[] = {"true", "false", "null"};
  for (const char* w : words) {
    if (src_[pos_] != w[0]) continue;
    size_t len = std::strlen(w);
    for (size_t k = 1; k < len; ++k) {
      if (pos_ + k >= src_.size()) {
        pos_ = src_.size();
        return fail("unexpected end of JSON input");
      }
      if (src_[pos_ + k] != w[k]) {
        std::string ctx = std::string("in literal ") + w + " (expecting '" + w[k] + "')";
        pos_ += k;
        return fail(invalidCharacter(src_[pos_], ctx.c_str()));
      }
    }
    out = src_.substr(pos_, len);
    pos_ += len;
    return true;
  }
  return failUnexpected("looking for beginning of value");
}

bool Scanner::skipStringRest(size_t& resume) {
  const char* s = src_.data();
  size_t n = src_.size();
  size_t i = pos_;
  for (;;) {
    i = runEnd<Run::Token>(s, i, n);
    if (i >= n) break;
    char c = s[i];
    if (c == '"') {
      pos_ = i + 1;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      pos_ = i;
      return fail(invalidCharacter(c, "in string literal"));
    }
    // An escape. A surrogate pair needs no look-ahead here: whether two \u
    // escapes make one character or two, each is valid on its own.
    if (i + 1 >= n) {
      pos_ = n;
      resume = i;
      return fail("unexpected end of JSON input");
    }
    char e = s[i + 1];
    if (e == 'u') {
      for (size_t k = i + 2; k < i + 6; ++k) {
        if (k >= n) {
          pos_ = n;
          resume = i;
          return fail("unexpected end of JSON input");
        }
        if (base::hexValue(s[k]) < 0) {
          pos_ = k;
          return fail(invalidCharacter(s[k], "in \\u hexadecimal character escape"));
        }
      }
      i += 6;
      continue;
    }
    if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
      pos_ = i + 1;
      return fail(invalidCharacter(e, "in string escape code"));
    }
    i += 2;
  }
  pos_ = n;
  resume = n;
  return fail("unexpected end of JSON input");
}

bool Scanner::skipValue(SkipState& st, int depth) {
  using Step = SkipState::Step;
  // Iterative, so that deeply nested input cannot exhaust the stack.
  std::string& stack = st.open;
  Step step = st.step;
  if (st.begun) pos_ = st.resume;
  st.begun = true;
  // Where to go on after running out of input: past the white space already
  // read, at the token that was cut short.
  Step markStep = step;
  size_t mark = pos_;
  auto at = [&](Step s) {
    markStep = s;
    mark = pos_;
  };
  auto stop = [&](bool ok) {
    if (!ok && errorKind_ == ErrorKind::Truncated) {
      st.step = markStep;
      st.resume = mark;
    }
    return ok;
  };
  std::string_view tok;
  for (;;) {
    switch (step) {
      case Step::Value: {
        char c = peek();
        at(Step::Value);
        switch (c) {
          case '"':
            ++pos_;
            step = Step::InString;
            markStep = step;
            continue;
          case '{':
          case '[':
            if (depth + static_cast<int>(stack.size()) >= maxDepth) return fail("exceeded max depth");
            ++pos_;
            stack += c;
            step = Step::Open;
            continue;
          case 't':
          case 'f':
          case 'n':
            if (!readLiteral(tok)) return stop(false);
            break;
          default:
            if (c == '-' || isDigit(c)) {
              if (!readNumber(tok)) return stop(false);
              // A number that runs to the end of the input may go on in the
              // next bytes: then it is read again from its start.
              if (pos_ >= src_.size() && !stack.empty()) return stop(failUnexpected(""));
              break;
            }
            return stop(failUnexpected("looking for beginning of value"));
        }
        step = Step::After;
        continue;
      }
      case Step::Open: {
        // Just inside a bracket: the closing one, or the first element.
        bool obj = stack.back() == '{';
        char c = peek();
        at(Step::Open);
        if (pos_ >= src_.size()) return stop(failUnexpected(""));
        if (c == (obj ? '}' : ']')) {
          ++pos_;
          stack.pop_back();
          step = Step::After;
        } else {
          step = obj ? Step::Key : Step::Value;
        }
        continue;
      }
      case Step::InString:
      case Step::InKey:
        markStep = step;
        if (!skipStringRest(mark)) return stop(false);
        step = step == Step::InString ? Step::After : Step::Colon;
        continue;
      case Step::Key:
      case Step::Colon:
        peek();
        at(step);
        if (!(step == Step::Key ? openKey() : closeKey())) return stop(false);
        step = step == Step::Key ? Step::InKey : Step::Value;
        continue;
      case Step::After: {
        // After a value: close containers or move to the next element.
        if (stack.empty()) return true;
        bool obj = stack.back() == '{';
        peek();
        at(Step::After);
        Scanner::Step next = afterElement(obj ? '}' : ']');
        if (next == Scanner::Step::Error) return stop(false);
        if (next == Scanner::Step::Next)
          step = obj ? Step::Key : Step::Value;
        else
          stack.pop_back();
        continue;
      }
    }
  }
}

}  // namespace kestrova::json
