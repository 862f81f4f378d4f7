#include "base/url.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"

using namespace kestrova::base;

namespace {

// Either the URL's text form (and, when given, its host and path) or the
// whole error text.
struct UrlCase {
  const char* in;
  const char* text;  // toString(), or nullptr when an error is expected
  const char* err;   // full error text
  const char* host = nullptr;
  const char* path = nullptr;
};

void checkCases(const char* parser, Expected<Url> (*fn)(std::string_view),
                const std::vector<UrlCase>& cases) {
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(std::string(parser) + " " + quote(c.in));
    auto r = fn(c.in);
    if (c.text) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->toString(), c.text);
      if (c.host) {
        EXPECT_EQ(r->host, c.host);
      }
      if (c.path) {
        EXPECT_EQ(r->path, c.path);
      }
    } else {
      ASSERT_FALSE(r) << r->toString();
      EXPECT_EQ(r.error().message, c.err);
    }
  }
}

}  // namespace

TEST(Url, RequestTargets) {
  checkCases(
      "parseRequestUri", parseRequestUri,
      {
          {"http://host:8080/orvalis", "http://host:8080/orvalis", nullptr, "host:8080", "/orvalis"},
          {"HTTP://Host/A%20b?x=1&y=%20#f", "http://Host/A%20b?x=1&y=%20#f", nullptr, "Host", "/A b"},
          {"/api/x", "/api/x", nullptr, "", "/api/x"},
          {"/a b", "/a%20b", nullptr, "", "/a b"},
          {"/a%2fb", "/a%2fb", nullptr, "", "/a/b"},  // an encoded slash keeps its form
          {"http://h/p?", "http://h/p?", nullptr},
          {"/p?q?", "/p?q?", nullptr},
          {"http:/path", "http:/path", nullptr},
          {"http:///path", "http:///path", nullptr, "", "/path"},
          {"//host/p", "//host/p", nullptr, "", "//host/p"},  // no scheme: a path, not an authority
          {"*", "*", nullptr},
          {"http://[::1]:8080/p", "http://[::1]:8080/p", nullptr, "[::1]:8080", "/p"},
          {"http://[fe80::1%25en0]:80/", "http://[fe80::1%25en0]:80/", nullptr, "[fe80::1%en0]:80", "/"},
          {"http://u:p%40ss@host/x", "http://u:p%40ss@host/x", nullptr, "host", "/x"},
          {"http://u:p@ss@host", "http://u:p%40ss@host", nullptr, "host"},
          {"example.com/path", nullptr, R"(parse "example.com/path": invalid URI for request)"},
          {"localhost", nullptr, R"(parse "localhost": invalid URI for request)"},
          {":8080", nullptr, R"(parse ":8080": missing protocol scheme)"},
          {"", nullptr, R"(parse "": empty url)"},
          {"http://ho\nst", nullptr, R"(parse "http://ho\nst": net/url: invalid control character in URL)"},
          {"http://h/\x7f", nullptr, R"(parse "http://h/\x7f": net/url: invalid control character in URL)"},
          {"http://host:x/", nullptr, R"(parse "http://host:x/": invalid port ":x" after host)"},
          {"http://host:80x", nullptr, R"(parse "http://host:80x": invalid port ":80x" after host)"},
          {"http://[::1]x/", nullptr, R"(parse "http://[::1]x/": invalid port "x" after host)"},
          {"http://host/%zz", nullptr, R"(parse "http://host/%zz": invalid URL escape "%zz")"},
          {"http://host/a%2", nullptr, R"(parse "http://host/a%2": invalid URL escape "%2")"},
          {"http://host%41/", nullptr, R"(parse "http://host%41/": invalid URL escape "%41")"},
          {"http://[::1/p", nullptr, R"(parse "http://[::1/p": missing ']' in host)"},
          {"http://ho st/", nullptr, R"(parse "http://ho st/": invalid character " " in host name)"},
          {"http://us er@host", nullptr, R"(parse "http://us er@host": net/url: invalid userinfo)"},
      });
}

TEST(Url, References) {
  checkCases("parseUrl", parseUrl,
             {
                 // "host:port" reads as a scheme with an opaque part.
                 {"host:8080", "host:8080", nullptr, "", ""},
                 {"mailto:a@b", "mailto:a@b", nullptr},
                 {"example.com/path", "example.com/path", nullptr, "", "example.com/path"},
                 {"foo/a:b", "foo/a:b", nullptr},
                 {"//host/p", "//host/p", nullptr, "host", "/p"},
                 {"http://h/p#frag%20x", "http://h/p#frag%20x", nullptr},
                 {"http://h/p#a!b", "http://h/p#a!b", nullptr},
                 {"http://h/p#", "http://h/p", nullptr},
                 {"cache_object:foo/bar", nullptr,
                  R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)"},
                 {":x", nullptr, R"(parse ":x": missing protocol scheme)"},
                 // A bad fragment quotes the whole value, a bad head only the head.
                 {"http://h/p#%zz", nullptr, R"(parse "http://h/p#%zz": invalid URL escape "%zz")"},
                 {"http://h/%zz#f", nullptr, R"(parse "http://h/%zz": invalid URL escape "%zz")"},
             });
  auto r = parseUrl("host:8080");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->scheme, "host");
  EXPECT_EQ(r->opaque, "8080");
}

TEST(Url, RelativePathWithColonGetsDotSlash) {
  Url u;
  u.path = "a:b/c";
  EXPECT_EQ(u.toString(), "./a:b/c");
  u.path = "a/b:c";
  EXPECT_EQ(u.toString(), "a/b:c");
}

TEST(Url, ReplacedPathAndQueryRoundTrip) {
  // How the Orvalis client builds a request URL from its base URL.
  auto r = parseRequestUri("https://user:p%40ss@ov.example:8443/base?ignored=1");
  ASSERT_TRUE(r) << r.error().message;
  Url u = *r;
  EXPECT_EQ(u.user, "user");
  ASSERT_TRUE(u.password.has_value());
  EXPECT_EQ(*u.password, "p@ss");
  u.path += "/OvStats/jsonStatsApi.do";
  u.rawPath.clear();
  u.rawQuery = "block=A&from=2024-01-01.00%3A00%3A00";
  EXPECT_EQ(u.toString(),
            "https://user:p%40ss@ov.example:8443/base/OvStats/"
            "jsonStatsApi.do?block=A&from=2024-01-01.00%3A00%3A00");
  EXPECT_EQ(
      u.redacted(),
      "https://user:xxxxx@ov.example:8443/base/OvStats/jsonStatsApi.do?block=A&from=2024-01-01.00%3A00%3A00");
  u.path = "/x y?";
  EXPECT_EQ(u.escapedPath(), "/x%20y%3F");
}

TEST(Url, RedactedKeepsUserWithoutPassword) {
  auto r = parseRequestUri("http://user@h/p");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->hasUser);
  EXPECT_FALSE(r->password.has_value());
  EXPECT_EQ(r->redacted(), "http://user@h/p");
  auto e = parseRequestUri("http://user:@h/p");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->toString(), "http://user:@h/p");
  EXPECT_EQ(e->redacted(), "http://user:xxxxx@h/p");
}

TEST(Url, RedactUrlText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://u:secret@host/p", "http://u:xxxxx@host/p"},
      {"http://u:@host", "http://u:xxxxx@host"},
      {"http://u@host/p", "http://u@host/p"},
      {"http://host:8080/p", "http://host:8080/p"},
      {"host:8080", "host:8080"},
      {"user:secret@host", "user:secret@host"},  // no "//": not a userinfo
      // Raw '/', '?', '#' and '@' in a password are hidden as a whole.
      {"http://u:pa/ss?#@x@host/p", "http://u:xxxxx@host/p"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactUrl(c.in), c.out) << c.in;
}

TEST(Url, ErrorsNeverShowThePassword) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"http://u:se cret@host/", R"(parse "http://u:xxxxx@host/": net/url: invalid userinfo)"},
      {"http://u:p%zz@host/", R"(parse "http://u:xxxxx@host/": invalid URL escape)"},
      {"http://u%zz:p@host/", R"(parse "http://u%zz:xxxxx@host/": invalid URL escape "%zz")"},
      // The '/' cuts the authority, so the parser sees a port made of the password.
      {"http://u:pa/ss@host/", R"(parse "http://u:xxxxx@host/": invalid port after host)"},
      {"http://u:s\tx@host/", R"(parse "http://u:xxxxx@host/": net/url: invalid control character in URL)"},
      {"http://u:secret@bad host/",
       R"(parse "http://u:xxxxx@bad host/": invalid character " " in host name)"},
  };
  for (const Case& c : cases) {
    auto r = parseRequestUri(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message, c.err);
  }
  // A '#' in the password cuts the value that parseUrl quotes.
  auto r = parseUrl("http://u:p#ss@host:x/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, R"(parse "http://u:xxxxx": invalid port after host)");
}

TEST(Url, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"localhost:8080", "localhost", "8080", nullptr},
      {":0", "", "0", nullptr},
      {"host:", "host", "", nullptr},
      {":", "", "", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {"[fe80::1%en0]:", "fe80::1%en0", "", nullptr},
      {"localhost", nullptr, nullptr, "address localhost: missing port in address"},
      {"::1", nullptr, nullptr, "address ::1: too many colons in address"},
      {"a:b:c", nullptr, nullptr, "address a:b:c: too many colons in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
      {"[a]:80]", nullptr, nullptr, "address [a]:80]: unexpected ']' in address"},
      {"", nullptr, nullptr, "missing port in address"},
  };
  for (const Case& c : cases) {
    auto r = splitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message, c.err);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

// The one host:port cutter serves the URL parser (last ']', since a zone may
// hold one), splitHostPort and the HTTP Host check (first ']'); each applies
// its own rules to the pieces, so the pieces must be exactly these.
TEST(Url, HostPortCut) {
  struct Case {
    const char* in;
    bool lastBracket;
    bool ok, bracketed;
    const char *host, *rest;
  } cases[] = {
      {"host:80", false, true, false, "host", ":80"},
      {"host", false, true, false, "host", ""},
      {"host:", false, true, false, "host", ":"},
      {":", false, true, false, "", ":"},
      {"", false, true, false, "", ""},
      {"a:b:c", false, true, false, "a:b", ":c"},
      {"a]b:80", false, true, false, "a]b", ":80"},
      {"[::1]:80", false, true, true, "::1", ":80"},
      {"[::1]", false, true, true, "::1", ""},
      {"[::1]x:80", false, true, true, "::1", "x:80"},
      {"[::1]:80:90", false, true, true, "::1", ":80:90"},
      {"[a]b]:80", false, true, true, "a", "b]:80"},
      {"[a]b]:80", true, true, true, "a]b", ":80"},
      {"[::1", false, false, false, "", ""},
      {"[::1", true, false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << (c.lastBracket ? " (last ])" : ""));
    auto cut = cutHostPort(c.in, c.lastBracket);
    ASSERT_EQ(cut.has_value(), c.ok);
    if (!cut) continue;
    EXPECT_EQ(cut->bracketed, c.bracketed);
    EXPECT_EQ(cut->host, c.host);
    EXPECT_EQ(cut->rest, c.rest);
  }
  // What the last ']' buys the URL parser: a zone that holds one.
  auto u = parseUrl("http://[fe80::1%25a]b]:80/");
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->host, "[fe80::1%a]b]:80");
}

// Form values are escaped by the URL code's query-component rule.
TEST(Url, QueryEscape) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string want;
  for (unsigned char c : all) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (keep)
      want += static_cast<char>(c);
    else if (c == ' ')
      want += '+';
    else
      want += cat("%", "0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]);
  }
  std::string got = "x=";
  appendQueryEscaped(got, all);
  EXPECT_EQ(got, "x=" + want);
}
