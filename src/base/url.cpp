#include "base/url.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace kestrova::base {
namespace {

enum class Mode { Path, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool oneOf(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether a byte must be percent-encoded in the given part of a URL.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  // Sub-delims are part of a reg-name; ':' and the brackets are allowed
  // because `host` carries the port and IPv6 literals.
  if ((mode == Mode::Host || mode == Mode::Zone) && oneOf("!$&'()*+,;=:[]<>\"", c)) return false;
  if (oneOf("-_.~", c)) return false;
  if (oneOf("$&+,/:;=?@", c)) {
    switch (mode) {
      case Mode::Path: return c == '?';
      case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
      case Mode::QueryComponent: return true;
      case Mode::Fragment: return false;
      default: return true;
    }
  }
  if (mode == Mode::Fragment && oneOf("!()*", c)) return false;
  return true;
}

void appendEscaped(std::string& out, std::string_view s, Mode mode) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::QueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      appendHexByte(out, c, hexUpper);
    } else {
      out += ch;
    }
  }
}

std::string escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, mode);
  return out;
}

// A parse failure. `frag`, when quoted, is a view into the text being parsed,
// so the error builder can tell whether it shows a piece of a password.
struct Fail {
  std::string prefix;
  bool quoted = false;
  std::string_view frag;
  std::string suffix;
};

Fail plain(std::string reason) { return Fail{std::move(reason), false, {}, {}}; }
Fail quoting(std::string prefix, std::string_view frag, std::string suffix) {
  return Fail{std::move(prefix), true, frag, std::move(suffix)};
}

using MaybeFail = std::optional<Fail>;

MaybeFail unescape(std::string_view s, Mode mode, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        return quoting("invalid URL escape ", s.substr(i, 3), "");
      }
      std::string_view esc = s.substr(i, 3);
      // A host may percent-encode only non-ASCII bytes, except "%25" for
      // the '%' that introduces an IPv6 zone.
      if (mode == Mode::Host && hexValue(s[i + 1]) < 8 && esc != "%25") {
        return quoting("invalid URL escape ", esc, "");
      }
      if (mode == Mode::Zone) {
        // A zone may hold a non-ASCII byte as it is, so its escaped form (the
        // one toString writes) is as good.
        auto v = static_cast<unsigned char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
        if (esc != "%25" && v != ' ' && v < 0x80 && shouldEscape(v, Mode::Host)) {
          return quoting("invalid URL escape ", esc, "");
        }
      }
      i += 3;
    } else {
      if ((mode == Mode::Host || mode == Mode::Zone) && static_cast<unsigned char>(c) < 0x80 &&
          shouldEscape(static_cast<unsigned char>(c), mode)) {
        return quoting("invalid character ", s.substr(i, 1), " in host name");
      }
      ++i;
    }
  }
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      out += static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
      i += 3;
    } else if (s[i] == '+' && mode == Mode::QueryComponent) {
      out += ' ';
      ++i;
    } else {
      out += s[i++];
    }
  }
  return std::nullopt;
}

// Whether byte `c` may stand as it is in an encoded form for the mode (which
// may keep sub-delims and brackets that escape() would not produce itself).
bool validEncodedByte(unsigned char c, Mode mode) {
  return oneOf("!$&'()*+,;=:@[]%", c) || !shouldEscape(c, mode);
}

bool validEncoded(std::string_view s, Mode mode) {
  return std::all_of(s.begin(), s.end(),
                     [mode](char ch) { return validEncodedByte(static_cast<unsigned char>(ch), mode); });
}

// `raw`, whose escapes are all well formed, with every byte that may not
// stand as it is escaped and its own escapes left alone: it decodes to what
// `raw` decodes to, and an escaped '/' stays one. Escaping the decoded text
// afresh would turn "/%2F\"x" into "//%22x", another path and, with no host
// before it, one that reads back as an authority.
std::string mendEncoded(std::string_view raw, Mode mode) {
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    if (validEncodedByte(c, mode)) {
      out += ch;
    } else {
      out += '%';
      appendHexByte(out, c, hexUpper);
    }
  }
  return out;
}

bool hasCtl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// Splits a leading scheme off; a text whose first ':' is preceded by
// something that cannot be a scheme has none.
MaybeFail getScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::nullopt;
      continue;
    }
    if (c == ':') {
      if (i == 0) return plain("missing protocol scheme");
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

MaybeFail parseHost(std::string_view host, std::string& out) {
  // An IPv6 zone may hold ']', so the literal runs to the last one.
  auto cut = cutHostPort(host, true);
  if (!cut) return plain("missing ']' in host");
  if (!validOptionalPort(cut->rest)) return quoting("invalid port ", cut->rest, " after host");
  if (cut->bracketed) {
    size_t i = cut->host.size() + 1;  // the ']'
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      std::string h1, h2, h3;
      if (auto f = unescape(host.substr(0, zone), Mode::Host, h1)) return f;
      if (auto f = unescape(host.substr(zone, i - zone), Mode::Zone, h2)) return f;
      if (auto f = unescape(host.substr(i), Mode::Host, h3)) return f;
      out = h1 + h2 + h3;
      return std::nullopt;
    }
  }
  return unescape(host, Mode::Host, out);
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return isAlnum(c) || oneOf("-._:~!$&'()*+,;=%@", c);
  });
}

MaybeFail parseAuthority(std::string_view authority, Url& u) {
  size_t at = authority.rfind('@');
  std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto f = parseHost(hostPart, u.host)) return f;
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return plain("net/url: invalid userinfo");
  u.hasUser = true;
  size_t colon = userinfo.find(':');
  if (auto f = unescape(userinfo.substr(0, colon), Mode::UserPassword, u.user)) return f;
  if (colon != std::string_view::npos) {
    std::string pass;
    if (auto f = unescape(userinfo.substr(colon + 1), Mode::UserPassword, pass)) return f;
    u.password = std::move(pass);
  }
  return std::nullopt;
}

MaybeFail setPath(Url& u, std::string_view p) {
  if (auto f = unescape(p, Mode::Path, u.path)) return f;
  if (escape(u.path, Mode::Path) == p) {
    u.rawPath.clear();
  } else {
    u.rawPath = std::string(p);
  }
  return std::nullopt;
}

MaybeFail setFragment(Url& u, std::string_view f) {
  if (auto fail = unescape(f, Mode::Fragment, u.fragment)) return fail;
  if (escape(u.fragment, Mode::Fragment) == f) {
    u.rawFragment.clear();
  } else {
    u.rawFragment = std::string(f);
  }
  return std::nullopt;
}

MaybeFail parse(std::string_view raw, bool viaRequest, Url& u) {
  if (hasCtl(raw)) return plain("net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) return plain("empty url");
  if (raw == "*") {
    u.path = "*";
    return std::nullopt;
  }
  std::string_view scheme, rest;
  if (auto f = getScheme(raw, scheme, rest)) return f;
  u.scheme.assign(scheme);
  for (char& c : u.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  bool rooted = !rest.empty() && rest[0] == '/';
  if (!rooted) {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque ("host:8080", "mailto:x").
      u.opaque.assign(rest);
      return std::nullopt;
    }
    if (viaRequest) return plain("invalid URI for request");
    // "cache_object:foo/bar" must not pass as a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return plain("first path segment in URL cannot contain colon");
    }
  }

  bool twoSlashes = rest.substr(0, 2) == "//";
  if (twoSlashes && (!u.scheme.empty() || (!viaRequest && rest.substr(0, 3) != "///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (auto f = parseAuthority(authority, u)) return f;
  } else if (!u.scheme.empty() && rooted) {
    u.omitHost = true;
  }
  return setPath(u, rest);
}

// The password part of a URL text, as positions [begin, end) into the text;
// see redactUrl for the rule. `found` is false when there is none.
struct Secret {
  bool found = false;
  size_t begin = 0, end = 0;
};

Secret findSecret(std::string_view s) {
  Secret sec;
  size_t start = s.find("//");
  if (start == std::string_view::npos) return sec;
  start += 2;
  size_t at = s.rfind('@');
  if (at == std::string_view::npos || at < start) return sec;
  size_t colon = s.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return sec;
  sec.found = true;
  sec.begin = start + colon + 1;
  sec.end = at;
  return sec;
}

// The first `len` bytes of `s` with the password replaced.
std::string showRedacted(std::string_view s, size_t len, const Secret& sec) {
  std::string_view shown = s.substr(0, len);
  if (!sec.found || sec.begin > shown.size()) return std::string(shown);
  std::string out(shown.substr(0, sec.begin));
  out += "xxxxx";
  if (sec.end < shown.size()) out.append(shown.substr(sec.end));
  return out;
}

// The error for a failed parse of `whole`, quoting its first `shownLen`
// bytes. A reason that would quote a piece of the password drops the piece.
Error parseError(std::string_view whole, size_t shownLen, const Fail& f) {
  Secret sec = findSecret(whole);
  std::string reason = f.prefix;
  if (f.quoted) {
    size_t pos = static_cast<size_t>(f.frag.data() - whole.data());
    bool overlaps = sec.found && pos < sec.end && sec.begin < pos + f.frag.size();
    if (overlaps) {
      while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    } else {
      reason += quote(f.frag);
    }
    reason += f.suffix;
  }
  return Error(cat("parse ", quote(showRedacted(whole, shownLen, sec)), ": ", reason));
}

std::string userinfoText(const Url& u, const std::string* password) {
  std::string s = escape(u.user, Mode::UserPassword);
  if (password) {
    s += ':';
    s += escape(*password, Mode::UserPassword);
  }
  return s;
}

std::string render(const Url& u, const std::string* password) {
  std::string out;
  if (!u.scheme.empty()) {
    out += u.scheme;
    out += ':';
  }
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    bool authority = false;
    if (!u.scheme.empty() || !u.host.empty() || u.hasUser) {
      if (!(u.omitHost && u.host.empty() && !u.hasUser)) {
        if (!u.host.empty() || !u.path.empty() || u.hasUser) {
          out += "//";
          authority = true;
        }
        if (u.hasUser) {
          out += userinfoText(u, password);
          out += '@';
        }
        if (!u.host.empty()) out += escape(u.host, Mode::Host);
      }
    }
    std::string path = u.escapedPath();
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += '/';
    if (out.empty()) {
      // "a:b" as the first segment of a relative path would read as a scheme.
      std::string_view p(path);
      if (p.substr(0, p.find('/')).find(':') != std::string_view::npos) out += "./";
    }
    if (!u.scheme.empty() && !authority && path.starts_with("//")) {
      // "scheme://x" would read x as a host: the second slash goes escaped,
      // which reads back as the same path. (Without a scheme "//x" stays as
      // it is: that is how a request target with such a path is written.)
      out += "/%2F";
      out += std::string_view(path).substr(2);
    } else {
      out += path;
    }
  }
  if (u.forceQuery || !u.rawQuery.empty()) {
    out += '?';
    out += u.rawQuery;
  }
  if (!u.fragment.empty()) {
    out += '#';
    out += u.escapedFragment();
  }
  return out;
}

}  // namespace

std::string Url::escapedPath() const {
  if (!rawPath.empty()) {
    std::string p;
    if (!unescape(rawPath, Mode::Path, p) && p == path) return mendEncoded(rawPath, Mode::Path);
  }
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string Url::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Mode::Fragment)) {
    std::string f;
    if (!unescape(rawFragment, Mode::Fragment, f) && f == fragment) return rawFragment;
  }
  return escape(fragment, Mode::Fragment);
}

std::string Url::toString() const { return render(*this, password ? &*password : nullptr); }

std::string Url::redacted() const {
  static const std::string hidden = "xxxxx";
  return render(*this, password ? &hidden : nullptr);
}

Expected<Url> parseUrl(std::string_view s) {
  size_t hash = s.find('#');
  std::string_view head = s.substr(0, hash);
  Url u;
  if (auto f = parse(head, false, u)) return unexpected(parseError(s, head.size(), *f));
  if (hash != std::string_view::npos && hash + 1 < s.size()) {
    if (auto f = setFragment(u, s.substr(hash + 1))) return unexpected(parseError(s, s.size(), *f));
  }
  return u;
}

Expected<Url> parseRequestUri(std::string_view s) {
  Url u;
  if (auto f = parse(s, true, u)) return unexpected(parseError(s, s.size(), *f));
  return u;
}

std::optional<HostPortCut> cutHostPort(std::string_view hp, bool lastBracket) {
  HostPortCut cut;
  if (!hp.empty() && hp[0] == '[') {
    size_t close = lastBracket ? hp.rfind(']') : hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    cut.bracketed = true;
    cut.host = hp.substr(1, close - 1);
    cut.rest = hp.substr(close + 1);
    return cut;
  }
  size_t colon = hp.rfind(':');
  cut.host = hp.substr(0, colon);
  if (colon != std::string_view::npos) cut.rest = hp.substr(colon);
  return cut;
}

Expected<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return unexpected(Error(addr.empty() ? std::string(why) : cat("address ", addr, ": ", why)));
  };
  static constexpr std::string_view missingPort = "missing port in address";

  // Without any colon the port is what is missing, brackets or not.
  if (addr.find(':') == std::string_view::npos) return fail(missingPort);
  auto cut = cutHostPort(addr);
  if (!cut) return fail("missing ']' in address");
  if (cut->rest.empty() || cut->rest[0] != ':') return fail(missingPort);
  std::string_view port = cut->rest.substr(1);
  if (port.find(':') != std::string_view::npos ||
      (!cut->bracketed && cut->host.find(':') != std::string_view::npos))
    return fail("too many colons in address");
  // No '[' after the opening one and no ']' after the closing one.
  size_t j = cut->bracketed ? 1 : 0, k = cut->bracketed ? cut->host.size() + 2 : 0;
  if (addr.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (addr.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(cut->host), std::string(port));
}

void appendQueryEscaped(std::string& out, std::string_view s) { appendEscaped(out, s, Mode::QueryComponent); }

std::string redactUrl(std::string_view s) { return showRedacted(s, s.size(), findSecret(s)); }

}  // namespace kestrova::base
