#pragma once

// What a signed token's claims say: whether they admit it now, and who it
// names.

#include <chrono>
#include <optional>

#include "auth/token_verifier.hpp"
#include "json/value.hpp"

namespace kestrova::auth {

using TimePoint = std::chrono::system_clock::time_point;

struct ClaimsOutcome {
  Verdict verdict;
  // When the verdict stops holding: exp plus the leeway. Unset for a
  // refusal that time does not undo.
  std::optional<TimePoint> expires;
  // The verdict depends on the time (not yet valid): it must not be kept.
  bool transient = false;
};

// "wrong issuer" when `iss` is not the issuer, else nullopt. Checked before
// the signature too, so that a token of another issuer never causes a key
// fetch.
std::optional<std::string> checkIssuer(const json::Value& claims, const VerifierOptions& opts);

// Every claim check after the signature: iss, aud, exp, nbf, iat, the user
// and groups claims and the scopes.
ClaimsOutcome checkClaims(const json::Value& claims, const VerifierOptions& opts, TimePoint now);

}  // namespace kestrova::auth
