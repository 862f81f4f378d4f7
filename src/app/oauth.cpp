/*
 * Decides on a request's Authorization headers and reports through a callback. Missing or
 * malformed credentials are answered at once, before check() returns; a well-formed token goes to
 * the injected verify function, and its verdict is translated by transportVerdict() on the way to
 * the callback.
 */
#include "app/oauth.hpp"

#include "base/strings.hpp"

namespace kestrova::app {

using mcp::http::AuthVerdict;

// The result is a view into the argument and lives no longer than it. "Bearer  abc " gives "abc",
// and "Bearer" alone gives an empty token.
std::optional<std::string_view> bearerCredential(std::string_view v) {
  v = base::trimBlanks(v);
  constexpr std::string_view scheme = "bearer";
  if (v.size() < scheme.size() || base::asciiLower(v.substr(0, scheme.size())) != scheme) return std::nullopt;
  if (v.size() == scheme.size()) return std::string_view();
  // Without a blank after it, "bearer" is just the start of another scheme's name, as in
  // "Bearerabc".
  if (v[scheme.size()] != ' ' && v[scheme.size()] != '\t') return std::nullopt;
  return base::trimBlanks(v.substr(scheme.size()));
}

mcp::http::AuthVerdict transportVerdict(auth::Verdict v) {
  using K = auth::Verdict::Kind;
  AuthVerdict out;
  out.reason = std::move(v.reason);
  switch (v.kind) {
    case K::Admitted:
      out.kind = AuthVerdict::Kind::Admitted;
      out.caller = std::move(v.caller);
      break;
    // The token was good but lacks a scope, so the caller is known and is passed on too.
    case K::InsufficientScope:
      out.kind = AuthVerdict::Kind::InsufficientScope;
      out.caller = std::move(v.caller);
      break;
    case K::Unavailable: out.kind = AuthVerdict::Kind::Unavailable; break;
    case K::Invalid: out.kind = AuthVerdict::Kind::InvalidToken; break;
  }
  // Admitted without saying who is not admitted.
  if (out.kind == AuthVerdict::Kind::Admitted && !out.caller) {
    out.kind = AuthVerdict::Kind::InvalidToken;
    out.reason = "no caller";
  }
  return out;
}

void BearerAuthenticator::check(const std::vector<std::string_view>& authorization,
                                std::function<void(AuthVerdict)> done) {
  if (authorization.size() > 1)
    return done(AuthVerdict{AuthVerdict::Kind::InvalidToken, nullptr, "more than one Authorization header"});
  std::optional<std::string_view> token;
  if (!authorization.empty()) token = bearerCredential(authorization.front());
  // Another scheme carries no bearer token: the challenge alone tells the
  // client what to bring.
  if (!token) return done(AuthVerdict{AuthVerdict::Kind::NoToken, nullptr, "no bearer token"});
  if (token->empty() || token->find_first_of(" \t") != std::string_view::npos)
    return done(AuthVerdict{AuthVerdict::Kind::InvalidToken, nullptr, "malformed token"});
  // The callback holds only `done`, not this object.
  verify_(*token, [done = std::move(done)](auth::Verdict v) { done(transportVerdict(std::move(v))); });
}

}  // namespace kestrova::app
