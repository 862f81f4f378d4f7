/*
 * Decides from a token's parsed claims whether it admits its bearer at a given moment. checkClaims
 * runs the checks in a fixed order, issuer, audience, times, user, and the first that fails ends
 * it with a refusal that names no caller. Scopes come last, once the caller is built, so a token
 * short of a scope still says who sent it and until when that holds. Nothing is kept between
 * calls: the clock reading and the options are passed in.
 */
#include "auth/claims.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kestrova::auth {
namespace {

// A NumericDate: seconds since the epoch, possibly with a fraction.
std::optional<double> numericDate(const json::Value* v) {
  if (!v || v->kind != json::Kind::Number) return std::nullopt;
  double d = std::strtod(v->text.c_str(), nullptr);
  // A number like 1e999 becomes infinity in strtod, and an infinite exp would never count as
  // expired.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

double seconds(TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Accepts a lone string or an array holding it; array items of other kinds are passed over.
bool holdsString(const json::Value* v, std::string_view s) {
  if (!v) return false;
  if (v->isString()) return v->text == s;
  if (v->isArray()) {
    for (const json::Value& i : v->items) {
      if (i.isString() && i.text == s) return true;
    }
  }
  return false;
}

// `scope` is one space-separated string; `scp` an array, or a string like
// `scope`, depending on the authorization server.
bool holdsScope(const json::Value& claims, std::string_view want) {
  for (std::string_view name : {"scope", "scp"}) {
    const json::Value* v = claims.find(name);
    if (!v) continue;
    if (v->isArray() && holdsString(v, want)) return true;
    if (v->isString()) {
      std::string_view rest = v->text;
      while (!rest.empty()) {
        size_t sp = rest.find(' ');
        // Compares whole words, so "read" is not found in "readonly". With no space left, sp is
        // npos and substr takes all that remains.
        if (rest.substr(0, sp) == want) return true;
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
      }
    }
  }
  return false;
}

// Leaves expires unset; only a caller that passes transient marks the refusal as one that time may
// undo.
ClaimsOutcome refused(std::string reason, bool transient = false) {
  ClaimsOutcome o;
  o.verdict.kind = Verdict::Kind::Invalid;
  o.verdict.reason = std::move(reason);
  o.transient = transient;
  return o;
}

}  // namespace

std::optional<std::string> checkIssuer(const json::Value& claims, const VerifierOptions& opts) {
  const json::Value* iss = claims.find("iss");
  if (!iss || !iss->isString() || iss->text != opts.issuer) return std::string("wrong issuer");
  return std::nullopt;
}

ClaimsOutcome checkClaims(const json::Value& claims, const VerifierOptions& opts, TimePoint now) {
  if (auto bad = checkIssuer(claims, opts)) return refused(std::move(*bad));
  if (!holdsString(claims.find("aud"), opts.audience)) return refused("wrong audience");

  const double leeway = static_cast<double>(opts.leeway.count());
  const double t = seconds(now);
  auto exp = numericDate(claims.find("exp"));
  if (!exp) return refused("no expiry");
  // The leeway is counted in seconds and widens both ends: with 60, an exp of 1000 holds through
  // 1060, and an nbf of 1000 is met from 940.
  if (t > *exp + leeway) return refused("expired");
  for (std::string_view name : {"nbf", "iat"}) {
    const json::Value* v = claims.find(name);
    if (!v) continue;
    auto when = numericDate(v);
    // nbf and iat may be absent, but one that is present and not a finite number refuses the
    // token.
    if (!when) return refused("malformed token");
    if (*when > t + leeway) return refused("not yet valid", true);
  }

  const json::Value* user = claims.find(opts.userClaim);
  if (!user || !user->isString() || user->text.empty()) return refused("no user claim");
  auto caller = std::make_shared<model::Caller>();
  caller->user = user->text;
  caller->how = model::AuthMethod::OAuth;
  // Groups are optional: a missing claim, or one of another kind, leaves the list empty and
  // refuses nothing.
  if (const json::Value* groups = claims.find(opts.groupsClaim)) {
    if (groups->isString()) {
      caller->groups.push_back(groups->text);
    } else if (groups->isArray()) {
      for (const json::Value& g : groups->items) {
        if (g.isString()) caller->groups.push_back(g.text);
      }
    }
  }

  ClaimsOutcome o;
  // Held within the clock's range: an exp far in the future is as good as
  // the end of year 9999.
  const double until = std::min(*exp + leeway, 253402300799.0);
  o.expires =
      TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(until)));
  o.verdict.caller = std::move(caller);
  o.verdict.kind = Verdict::Kind::Admitted;
  // Every required scope must be held; the first one missing settles the verdict, and an empty
  // list asks for nothing.
  for (const std::string& scope : opts.requiredScopes) {
    if (!holdsScope(claims, scope)) {
      o.verdict.kind = Verdict::Kind::InsufficientScope;
      o.verdict.reason = "insufficient scope";
      break;
    }
  }
  return o;
}

}  // namespace kestrova::auth
