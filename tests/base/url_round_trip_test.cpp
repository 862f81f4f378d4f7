// Printing a parsed URL and parsing the text again gives the same URL: a path
// whose escapes matter keeps them, and a path never reads back as a host.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "base/url.hpp"

using namespace kestrova::base;

namespace {

// What makes two URLs the same: every decoded part, plus the encoded forms
// of the path and the fragment (an escaped '/' is not a plain one to a
// server).
std::vector<std::string> parts(const Url& u) {
  return {u.scheme,
          u.opaque,
          u.omitHost ? "omitHost" : "",
          u.hasUser ? "user:" + u.user : "",
          u.password ? "password:" + *u.password : "",
          u.host,
          u.path,
          u.escapedPath(),
          u.forceQuery ? "forceQuery" : "",
          u.rawQuery,
          u.fragment,
          u.escapedFragment()};
}

// Parse -> print -> parse gives an equal URL, and printing that prints the
// same text again.
void expectRoundTrip(const Url& u) {
  std::string text = u.toString();
  SCOPED_TRACE("printed " + quote(text));
  auto again = parseUrl(text);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(parts(*again), parts(u));
  EXPECT_EQ(again->toString(), text);
}

}  // namespace

TEST(UrlRoundTrip, TrickyPaths) {
  struct Case {
    const char* in;
    const char* printed;
  };
  const Case cases[] = {
      // An escaped slash after the first one, beside bytes that must be
      // escaped: printing the path escaped afresh lost the %2F and began the
      // text with "//", which reads back as a host.
      {"/%2F\"\306x/\327/", "/%2F%22%C6x/%D7/"},
      {"s:/%2F\"x", "s:/%2F%22x"},
      {"http://h/a%2fb\"c", "http://h/a%2fb%22c"},
      {"/%41 b", "/%41%20b"},
      {"%2F%2F\"x", "%2F%2F%22x"},
      // Unchanged: forms that were already written back as they came.
      {"///x", "///x"},
      {"/%2F%2Fx", "/%2F%2Fx"},
      {"http://h/a\"b", "http://h/a%22b"},
      {"http://h/a b?q=\"#f\"", "http://h/a%20b?q=\"#f%22"},
      {"s:///x", "s:///x"},
      {"s:////x", "s:////x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    auto u = parseUrl(c.in);
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->toString(), c.printed);
    expectRoundTrip(*u);
  }
}

TEST(UrlRoundTrip, BuiltPathThatStartsWithTwoSlashesAfterAScheme) {
  // "s:" followed by "//x" would name the host x.
  Url u;
  u.scheme = "s";
  u.omitHost = true;
  u.path = "//x/y";
  EXPECT_EQ(u.toString(), "s:/%2Fx/y");
  auto again = parseUrl(u.toString());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->path, "//x/y");
  EXPECT_EQ(again->host, "");
}

TEST(UrlRoundTrip, HoldsForGeneratedInputs) {
  // Texts glued from pieces that each touch a rule of the parser or the
  // printer; most parse, and every one that does must round-trip.
  const std::vector<std::string> pieces = {
      "http:", "S+1.x:", "s:",  "//", "//h",  "//u:p@h", "//[::1]:80", "//[fe80::1%25en0]",
      "@",     ":",      "80",  "/",  "a",    "%2F",     "%2f",        "%25",
      "%41",   "%C6",    "%c6", "\"", "\xC6", "\xD7",    " ",          "?",
      "#",     ";",      "=",   "+",  "!",    "*",       "'",          "(",
      ")",     "[",      "]",   "..", ".",    "~",       "&",          "$",
      ",",     "%",      "%zz", "<",  "x:y",  "%3A",     "%3F",        "%23",
      "%20",   "%00"};
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<size_t> count(1, 8), pick(0, pieces.size() - 1);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string in;
    for (size_t n = count(rng); n > 0; --n) in += pieces[pick(rng)];
    auto u = parseUrl(in);
    if (!u) continue;
    ++parsed;
    SCOPED_TRACE(quote(in));
    expectRoundTrip(*u);
    if (HasFailure()) return;  // the first counterexample says it all
  }
  // The property must have been tried on a good share of the inputs.
  EXPECT_GT(parsed, 5000);
}
