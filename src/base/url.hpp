#pragma once

// URL parsing with the semantics the command line and the Orvalis client
// rely on (absolute URIs and absolute paths as HTTP request targets, a
// host:port splitter), and the textual forms used in requests and logs.
//
// Why ours and not Boost.URL: what a user sees of a bad URL is documented
// word for word, as `parse "<value>": <reason>` with reasons such as
// `invalid port ":x" after host`, `invalid URL escape "%zz"`, "missing
// protocol scheme" or "first path segment in URL cannot contain colon", and
// "address <addr>: missing port in address" from the splitter. The value is
// quoted with any password replaced by "xxxxx", also when the text does not
// parse, and a reason that would quote part of the password leaves it out.
// The accepted forms are also ours: a host may carry its port and an IPv6
// zone, an opaque "host:8080" after a scheme is not an error, and a path
// keeps the encoded form the operator wrote (rawPath). A standards parser
// rejects or normalises differently and words its errors its own way.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.hpp"

namespace kestrova::base {

struct Url {
  std::string scheme;     // lower case
  std::string opaque;     // for "scheme:opaque" forms without "//"
  bool omitHost = false;  // "scheme:/path": an empty authority that toString leaves out
  bool hasUser = false;
  std::string user;                     // decoded
  std::optional<std::string> password;  // decoded
  std::string host;                     // "host" or "host:port" ("[v6]:port")
  std::string path;                     // decoded
  std::string rawPath;                  // the encoded path when it is not the default encoding of `path`
  bool forceQuery = false;
  std::string rawQuery;     // without '?'
  std::string fragment;     // decoded, without '#'
  std::string rawFragment;  // the encoded fragment when it is not the default encoding of `fragment`

  // The full textual form: scheme://user:pass@host/path?query#fragment.
  std::string toString() const;
  // The same with the password, if any, replaced by "xxxxx": the only form
  // that may appear in a log line or an error text.
  std::string redacted() const;
  // The path in its encoded form: rawPath when set (with any byte that may
  // not stand unescaped escaped, its own escapes kept), else `path` escaped.
  std::string escapedPath() const;
  // The fragment in its encoded form (rawFragment when set, else `fragment` escaped).
  std::string escapedFragment() const;
};

// Parses a URL reference (absolute or relative). Errors read
// `parse "<value>": <reason>`.
Expected<Url> parseUrl(std::string_view s);

// Parses an HTTP request target: an absolute URI or an absolute path
// ("invalid URI for request" otherwise). Same error form.
Expected<Url> parseRequestUri(std::string_view s);

// "host", "host:port", "[v6]" or "[v6]:port" cut into the name and what
// follows it, checking neither: the URL parser, splitHostPort and the HTTP
// Host check each apply their own rules and wording to the pieces. A leading
// '[' runs to the first ']' (to the last with `lastBracket`, since a URL's
// IPv6 zone may hold one); without brackets the port follows the last ':'.
// nullopt when a '[' has no ']'.
struct HostPortCut {
  bool bracketed = false;
  std::string_view host;  // without the brackets
  std::string_view rest;  // after the name: empty, ":port", or (bracketed) stray text
};
std::optional<HostPortCut> cutHostPort(std::string_view hp, bool lastBracket = false);

// Splits "host:port", "[v6]:port", ":port", "host:" at the last colon.
// Errors read "address <addr>: <reason>" ("missing port in address",
// "too many colons in address", "missing ']' in address", ...).
Expected<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);

// Appends `s` form-encoded, as in a query component: letters, digits and
// "-_.~" stay, a space becomes '+', every other byte %XX in upper case.
void appendQueryEscaped(std::string& out, std::string_view s);

// A URL text with any password replaced by "xxxxx". Works on texts that do
// not parse too, since error texts quote the value the user gave: the
// userinfo runs from the first "//" to the last '@' of the text, and the
// password from its first ':' to that '@'. This errs on the side of hiding
// (a ':' and an '@' in a path can look like a password), because a password
// typed with a raw '/', '?' or '#' must not slip through. The parse errors
// above quote their value in this form, and a reason that would quote a piece
// of the password (a bad escape, a bad port) leaves the piece out.
std::string redactUrl(std::string_view s);

}  // namespace kestrova::base
