// Skipping a value agrees with parsing it, and skipping that goes on after
// more input has arrived ends exactly as skipping the whole text at once.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/scanner.hpp"
#include "json/value.hpp"

using namespace kestrova::json;

namespace {

struct Outcome {
  bool ok;
  size_t pos;  // the end of the value when ok
  std::string error;
  Scanner::ErrorKind kind;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << (o.ok ? "ok at " + std::to_string(o.pos) : "error \"" + o.error + "\"") << " kind "
            << static_cast<int>(o.kind);
}

Outcome fresh(std::string_view text) {
  Scanner sc(text);
  bool ok = sc.skipValue();
  return {ok, ok ? sc.pos() : 0, sc.error(), sc.errorKind()};
}

// Random text that is mostly JSON: values with every kind of string escape,
// white space with line breaks, nesting, and now and then a byte that breaks
// it, so that every failure of the reader shows up somewhere.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string text() {
    std::string out;
    value(out, 0);
    if (chance(10)) {
      // Break it: a byte changed, or the tail cut off.
      static const char bytes[] = "x}]{[,:\"\\\n 0-.eu";
      if (!out.empty()) {
        size_t at = below(out.size());
        if (chance(2))
          out[at] = bytes[below(sizeof bytes - 1)];
        else
          out.resize(at);
      }
    }
    return out;
  }

 private:
  bool chance(size_t oneIn) { return below(oneIn) == 0; }
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void ws(std::string& out) {
    static const char* const spaces[] = {"", "", "", " ", "\n", "\r\n  ", "\t"};
    out += spaces[below(7)];
  }
  void string(std::string& out) {
    static const char* const parts[] = {
        "a",       "}",        "]",        "\\\"", "\\\\", "\\/", "\\n", "\\u00e9", "\\uD83D\\uDE00",
        "\\uD800", "\\udc00x", "\xC3\xA9", "\\t",  " "};
    out += '"';
    for (size_t n = below(6); n > 0; --n) out += parts[below(std::size(parts))];
    out += '"';
  }
  void value(std::string& out, int depth) {
    ws(out);
    switch (below(depth > 4 ? 4 : 6)) {
      case 0: string(out); break;
      case 1: {
        static const char* const numbers[] = {"0", "-1", "12.5", "1e9", "-0.25E-3", "123456789012345678901"};
        out += numbers[below(std::size(numbers))];
        break;
      }
      case 2: out += chance(2) ? "true" : "null"; break;
      case 3: out += "false"; break;
      case 4:
      case 5: {
        bool obj = below(6) == 5;
        out += obj ? '{' : '[';
        for (size_t n = below(4), i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          if (obj) {
            ws(out);
            string(out);
            ws(out);
            out += ':';
          }
          value(out, depth + 1);
        }
        ws(out);
        out += obj ? '}' : ']';
        break;
      }
    }
    ws(out);
  }

  std::mt19937 rng_;
};

}  // namespace

TEST(JsonSkip, AgreesWithParsing) {
  Generator gen(1216);
  int valid = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = gen.text();
    SCOPED_TRACE(text);
    Outcome skipped = fresh(text);
    size_t pos = 0;
    auto parsed = parseOne(text, pos);
    ASSERT_EQ(skipped.ok, parsed.has_value());
    if (parsed) {
      ++valid;
      EXPECT_EQ(skipped.pos, pos);
    } else {
      EXPECT_EQ(skipped.error, parsed.error().message);
    }
  }
  EXPECT_GT(valid, 5000);  // both verdicts were tried often
  EXPECT_LT(valid, 19000);
}

TEST(JsonSkip, GoingOnAfterMoreInputEndsAsAFreshStart) {
  // Every prefix, one byte longer each time, handed to the same state while
  // it reports a truncated value: each attempt must say what skipping that
  // prefix from its start says, and the last one what the whole text does.
  Generator gen(20261216);
  for (int i = 0; i < 3000; ++i) {
    std::string text = gen.text();
    SCOPED_TRACE(text);
    Scanner::SkipState st;
    for (size_t len = 0; len <= text.size(); ++len) {
      std::string_view prefix(text.data(), len);
      Scanner sc(prefix);
      bool ok = sc.skipValue(st);
      Outcome resumed{ok, ok ? sc.pos() : 0, sc.error(), sc.errorKind()};
      ASSERT_EQ(resumed, fresh(prefix)) << "prefix of " << len << " bytes";
      if (resumed.kind != Scanner::ErrorKind::Truncated) break;
    }
  }
}

TEST(JsonSkip, GoesOnInsideALongStringInsteadOfFromItsStart) {
  // The state remembers a point inside the string: going on must not need
  // the bytes before it to be scanned again, which shows as the resume point
  // moving forward with the input, never back to the opening quote.
  std::string text = R"({"a":")";
  Scanner::SkipState st;
  size_t last = 0;
  for (int i = 0; i < 100; ++i) {
    text += i % 7 == 0 ? "\\u00e9}" : "}}}}";
    Scanner sc(text);
    ASSERT_FALSE(sc.skipValue(st));
    ASSERT_EQ(sc.errorKind(), Scanner::ErrorKind::Truncated);
    EXPECT_GT(st.resume, last);
    last = st.resume;
  }
  // A cut inside an escape goes on from its backslash.
  text += "\\u00";
  Scanner sc(text);
  ASSERT_FALSE(sc.skipValue(st));
  EXPECT_EQ(st.resume, text.size() - 4);
  text += "e9\"}";
  Scanner done(text);
  EXPECT_TRUE(done.skipValue(st));
  EXPECT_EQ(done.pos(), text.size());
}
