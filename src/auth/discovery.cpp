/*
 * Works out where an issuer's metadata may lie, which URLs may be fetched, and what key address
 * the metadata gives. The functions do no fetching themselves; they take and return text, and
 * report a refusal as a short reason. The issuer string ties them together: it shapes the URLs,
 * decides whether plain http is tolerated, and must be repeated in the document.
 */
#include "auth/discovery.hpp"

#include "base/url.hpp"
#include "json/value.hpp"

namespace kestrova::auth {
namespace {

// A dotted quad in 127.0.0.0/8; a name that merely starts like one is not.
bool isLoopbackV4(std::string_view h) {
  int parts = 0;
  while (true) {
    size_t n = 0;
    unsigned v = 0;
    while (n < h.size() && n < 4 && h[n] >= '0' && h[n] <= '9') v = v * 10 + unsigned(h[n++] - '0');
    // The scan stops after four digits, so v cannot overflow and a fourth digit is refused by n >
    // 3.
    if (n == 0 || n > 3 || v > 255 || (parts == 0 && v != 127)) return false;
    ++parts;
    h.remove_prefix(n);
    if (h.empty()) return parts == 4;
    // Text after the fourth number fails here, so "127.0.0.1.example" is no address; "127.1" ends
    // above with two parts.
    if (h[0] != '.' || parts == 4) return false;
    h.remove_prefix(1);
  }
}

bool isLoopbackHost(std::string_view hostPort) {
  auto cut = base::cutHostPort(hostPort);
  if (!cut) return false;
  std::string_view h = cut->host;
  if (cut->bracketed) return h == "::1";
  return h == "localhost" || isLoopbackV4(h);
}

}  // namespace

std::vector<std::string> metadataUrls(std::string_view issuer) {
  std::string_view base = issuer;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::vector<std::string> out;
  size_t scheme = base.find("://");
  // The search starts past "://", whose slashes would otherwise pass for the start of the path.
  size_t pathStart = scheme == std::string_view::npos ? std::string_view::npos : base.find('/', scheme + 3);
  if (pathStart == std::string_view::npos) {
    out.push_back(std::string(base) + "/.well-known/oauth-authorization-server");
  } else {
    out.push_back(std::string(base.substr(0, pathStart)) + "/.well-known/oauth-authorization-server" +
                  std::string(base.substr(pathStart)));
  }
  out.push_back(std::string(base) + "/.well-known/openid-configuration");
  return out;
}

base::Expected<void, std::string> checkFetchable(std::string_view url, std::string_view issuer) {
  auto u = base::parseUrl(url);
  if (!u || u->host.empty()) return base::unexpected(std::string("not an absolute URL"));
  if (u->scheme == "https") return {};
  // Both ends must be on loopback: an https issuer cannot send the key fetch to plain http, even
  // on this machine.
  if (u->scheme == "http" && isLoopbackHost(u->host)) {
    auto iss = base::parseUrl(issuer);
    if (iss && iss->scheme == "http" && isLoopbackHost(iss->host)) return {};
  }
  return base::unexpected(std::string("not an https URL"));
}

base::Expected<std::string, std::string> jwksUriOf(std::string_view metadata, std::string_view issuer) {
  auto doc = json::parse(metadata);
  if (!doc || !doc->isObject()) return base::unexpected(std::string("metadata is not a JSON object"));
  const json::Value* iss = doc->find("issuer");
  // Compared as configured, trailing slash included, although metadataUrls ignores that slash.
  if (!iss || !iss->isString() || iss->text != issuer) {
    return base::unexpected(std::string("metadata names another issuer"));
  }
  const json::Value* jwks = doc->find("jwks_uri");
  if (!jwks || !jwks->isString() || jwks->text.empty()) {
    return base::unexpected(std::string("metadata has no jwks_uri"));
  }
  return jwks->text;
}

}  // namespace kestrova::auth
