/*
 * Reads the OAuth settings from the environment, refuses combinations that contradict each other,
 * and builds the protected-resource metadata from the result. When the settings are not enabled,
 * only the issuer and the public URL are filled in and the other variables are not looked at.
 * resourceMetadataFor() reports no errors, so it relies on a public URL that
 * oauthFromEnvironment() has already checked.
 */
#include "app/oauth_settings.hpp"

#include <string_view>

#include "base/strings.hpp"
#include "base/url.hpp"
#include "json/writer.hpp"

namespace kestrova::app {
namespace {

using base::cat;

// Unset, empty and blank all come out as an empty view, so callers need a single test.
std::string_view valueOf(const Environment& env, const char* name) {
  const char* raw = env(name);
  return raw ? base::trimBlanks(raw) : std::string_view();
}

// An absolute http(s) URL with a host, and nothing a resource or issuer
// identifier may not carry: no user, no query, no fragment. The URL also
// goes inside a quoted challenge parameter, so a quote or a blank is refused.
base::Expected<void> checkIdentifier(const char* name, std::string_view v) {
  auto bad = [&] {
    return base::unexpected(base::Error(cat(name, ": invalid value ", base::quote(v),
                                            ": expected an absolute http or https URL without a query or "
                                            "fragment")));
  };
  if (v.find_first_of("\" \t\\") != std::string_view::npos) return bad();
  auto u = base::parseUrl(v);
  // The text is searched for '#' as well, because a URL that ends in a bare '#' has an empty
  // fragment.
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->hasUser ||
      !u->rawQuery.empty() || u->forceQuery || !u->fragment.empty() || v.find('#') != std::string_view::npos)
    return bad();
  return {};
}

// RFC 6749's scope-token characters.
bool scopeToken(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x21 || c == '"' || c == '\\' || c > 0x7e) return false;
  return !s.empty();
}

}  // namespace

base::Expected<OAuthSettings> oauthFromEnvironment(const Environment& env) {
  OAuthSettings s;
  s.issuer = valueOf(env, "KESTROVA_OAUTH_ISSUER");
  s.publicUrl = valueOf(env, "KESTROVA_PUBLIC_URL");
  // A public URL that is set gets checked even when OAuth turns out not to be enabled.
  if (!s.publicUrl.empty())
    if (auto ok = checkIdentifier("KESTROVA_PUBLIC_URL", s.publicUrl); !ok)
      return base::unexpected(ok.error());
  if (!s.enabled()) return s;
  if (auto ok = checkIdentifier("KESTROVA_OAUTH_ISSUER", s.issuer); !ok) return base::unexpected(ok.error());
  if (s.publicUrl.empty())
    return base::unexpected(base::Error(
        "KESTROVA_OAUTH_ISSUER is set but KESTROVA_PUBLIC_URL is not: the resource server needs the MCP "
        "endpoint's public URL"));
  // Tested untrimmed, so a shared token made only of blanks still counts as set.
  if (const char* t = env("KESTROVA_HTTP_TOKEN"); t && *t)
    return base::unexpected(base::Error(
        "KESTROVA_OAUTH_ISSUER and KESTROVA_HTTP_TOKEN are both set: access tokens and the shared token "
        "exclude each other"));
  s.audience = valueOf(env, "KESTROVA_OAUTH_AUDIENCE");
  // The audience may be any text: unlike the two URLs it is not checked.
  if (s.audience.empty()) s.audience = s.publicUrl;
  std::string_view rest = valueOf(env, "KESTROVA_OAUTH_SCOPES");
  // Kept for the error message, as the loop eats up `rest`.
  const std::string_view all = rest;
  while (!rest.empty()) {
    auto sep = rest.find_first_of(", \t");
    std::string_view item = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    // Separators in a row yield empty items: "a, b" splits into "a", "" and "b", and the middle
    // one is dropped. Order and duplicates are kept.
    if (item.empty()) continue;
    if (!scopeToken(item))
      return base::unexpected(base::Error(cat("KESTROVA_OAUTH_SCOPES: invalid value ", base::quote(all),
                                              ": expected scope names separated by spaces or commas")));
    s.scopes.emplace_back(item);
  }
  // The two claim names keep the defaults of OAuthSettings unless a value is given.
  if (auto v = valueOf(env, "KESTROVA_OAUTH_USER_CLAIM"); !v.empty()) s.userClaim = v;
  if (auto v = valueOf(env, "KESTROVA_OAUTH_GROUPS_CLAIM"); !v.empty()) s.groupsClaim = v;
  return s;
}

mcp::http::ResourceMetadata resourceMetadataFor(const OAuthSettings& s) {
  mcp::http::ResourceMetadata md;
  // The well-known name goes between the host and the endpoint's path.
  auto u = base::parseUrl(s.publicUrl);
  std::string path = u ? u->escapedPath() : std::string();
  // A bare "/" is treated as no path, so the metadata gets one location without a trailing slash.
  if (path == "/") path.clear();
  const std::string root = "/.well-known/oauth-protected-resource";
  md.paths.push_back(root + path);
  // With an endpoint path of /mcp the document is served under the root followed by /mcp, which is
  // also what md.url names, and under the bare root as well.
  if (!path.empty()) md.paths.push_back(root);
  md.url = cat(u ? u->scheme : std::string("https"), "://", u ? u->host : std::string(), root, path);
  md.scopes = s.scopes;

  std::string& b = md.body;
  b = "{\"resource\":";
  // appendString() supplies the quotes, so none are written around the values here. With no
  // scopes, the list below comes out as [].
  json::appendString(b, s.publicUrl);
  b += ",\"authorization_servers\":[";
  json::appendString(b, s.issuer);
  b += "],\"scopes_supported\":[";
  for (size_t i = 0; i < s.scopes.size(); ++i) {
    if (i) b += ',';
    json::appendString(b, s.scopes[i]);
  }
  b += "],\"bearer_methods_supported\":[\"header\"]}";
  return md;
}

}  // namespace kestrova::app
