/*
 * Decides from a request's Host, Origin and Authorization values whether it is refused, and with
 * which status. The Host and Origin rules run first, so a request that fails them gets 403
 * whatever token it carries. Both headers are reduced by the same parser to a bare lower-case host
 * name, which is then compared with the loopback names and the policy's list. No state is kept
 * between calls, and nullopt from a check means that it has no objection.
 */
#include "mcp/http/access.hpp"

#include <boost/asio/ip/address.hpp>

#include "base/strings.hpp"
#include "base/url.hpp"

namespace kestrova::mcp::http {
namespace {

// True for an empty string as well, which is why hostName tests for an empty port itself.
bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An exact comparison: names arrive lower-cased and without brackets, so an entry written
// "Example.com" or "[::1]" would never match.
bool listed(const AccessPolicy& p, const std::string& name) {
  for (const auto& h : p.allowedHosts)
    if (h == name) return true;
  return false;
}

bool loopbackOrListed(const AccessPolicy& p, const std::string& name) {
  return isLoopbackName(name) || listed(p, name);
}

// The host name inside an Origin value ("scheme://host[:port]"); "null" and
// anything else that is not such a value give nullopt.
std::optional<std::string> originHost(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view auth = origin.substr(sep + 3);
  if (auto end = auth.find_first_of("/?#"); end != std::string_view::npos) auth = auth.substr(0, end);
  if (auth.find('@') != std::string_view::npos) return std::nullopt;
  return hostName(auth);
}

// The token of "Bearer <token>" (scheme case-insensitive); nullopt otherwise.
std::optional<std::string_view> bearerToken(std::string_view v) {
  v = base::trimBlanks(v);
  constexpr std::string_view scheme = "bearer";
  // The size test also guards the index below: a bare "Bearer" has no character after the scheme
  // and gives nullopt.
  if (v.size() <= scheme.size() || base::asciiLower(v.substr(0, scheme.size())) != scheme)
    return std::nullopt;
  if (v[scheme.size()] != ' ' && v[scheme.size()] != '\t') return std::nullopt;
  return base::trimBlanks(v.substr(scheme.size()));
}

}  // namespace

std::optional<std::string> hostName(std::string_view hp) {
  auto cut = base::cutHostPort(hp);
  if (!cut) return std::nullopt;
  std::string_view name = cut->host, rest = cut->rest;
  if (cut->bracketed) {
    if (name.find(':') == std::string_view::npos) return std::nullopt;  // brackets are for IPv6 only
  } else if (name.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;
  }
  // Only a port may follow the host: "[::1]8080" is refused, and so is "example.com:" below, for
  // its empty port.
  if (!rest.empty() && rest.front() != ':') return std::nullopt;
  bool hasPort = !rest.empty();
  std::string_view port = hasPort ? rest.substr(1) : std::string_view();
  if (name.empty() || (hasPort && (port.empty() || !allDigits(port)))) return std::nullopt;
  for (unsigned char c : name)
    if (c <= ' ' || c >= 0x7f || c == '/' || c == '\\' || c == '@') return std::nullopt;
  return base::asciiLower(name);
}

bool isLoopbackName(std::string_view name) {
  // The names nearly every local client sends, told without parsing an
  // address.
  if (name == "localhost" || name == "127.0.0.1" || name == "::1") return true;
  // With an error code, a name that is not an address gives false instead of an exception.
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(name), ec);
  if (ec) return false;
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped())
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
  }
  return addr.to_v4().is_loopback();
}

bool constantTimeEquals(std::string_view given, std::string_view secret) {
  // A length difference is recorded up front, as the loop covers just the secret's length: "abc"
  // against "ab" would otherwise pass.
  unsigned diff = given.size() != secret.size() ? 1u : 0u;
  for (size_t i = 0; i < secret.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(secret[i]);
  }
  return diff == 0;
}

bool bearerMatches(std::optional<std::string_view> authorization, std::string_view token) {
  std::optional<std::string_view> given;
  if (authorization) given = bearerToken(*authorization);
  return given && constantTimeEquals(*given, token);
}

std::optional<AccessRefusal> checkAccess(const AccessPolicy& p, const AccessRequest& r) {
  if (auto refusal = checkHostAndOrigin(p, r)) return refusal;
  if (!p.token.empty() && !bearerMatches(r.authorization, p.token))
    return AccessRefusal{401, "Unauthorized", true};
  return std::nullopt;
}

std::optional<AccessRefusal> checkHostAndOrigin(const AccessPolicy& p, const AccessRequest& r) {
  std::optional<std::string> host;
  if (r.host) host = hostName(*r.host);
  // Over loopback a missing or malformed Host is refused like a foreign one.
  if (r.loopbackConnection && !(host && loopbackOrListed(p, *host)))
    return AccessRefusal{403, "Forbidden: Host header not allowed", false};
  if (r.origin) {
    auto oh = originHost(*r.origin);
    bool ok = false;
    if (oh) {
      // Elsewhere the server's own name is not known here, so an Origin passes when it names the
      // request's Host; ports and schemes are not compared.
      if (r.loopbackConnection)
        ok = loopbackOrListed(p, *oh);
      else
        ok = (host && *oh == *host) || listed(p, *oh);
    }
    if (!ok) return AccessRefusal{403, "Forbidden: Origin not allowed", false};
  }
  return std::nullopt;
}

}  // namespace kestrova::mcp::http
