#pragma once

// A compact JWS cut into its parts, and the signature check of its signing
// input with one key.

#include <optional>
#include <string>
#include <string_view>

#include "auth/jwk.hpp"
#include "json/value.hpp"

namespace kestrova::auth {

enum class Alg { RS256, RS384, RS512, PS256, PS384, PS512, ES256 };

// Only the asymmetric algorithms: "none" and the HMAC ones are absent, so a
// token naming them can never be checked against a public key used as a
// secret.
std::optional<Alg> algFromName(std::string_view name);
std::string_view algName(Alg a);
KeyType keyTypeFor(Alg a);

struct CompactJws {
  json::Value header;
  json::Value claims;
  std::string_view signingInput;  // "<header>.<payload>", within the token
  std::string signature;          // decoded; empty for an unsigned ("none") token
};

// Cuts and decodes the three parts: base64url each, header and claims JSON
// objects. nullopt for anything else (the reason is always "malformed
// token": which part failed would say nothing useful to a client).
std::optional<CompactJws> parseCompact(std::string_view token);

// True when `signature` is `alg`'s signature of `input` under `key`. ES256
// signatures are the raw r||s of 64 bytes, turned into DER for OpenSSL.
bool verifySignature(Alg alg, const Jwk& key, std::string_view input, std::string_view signature);

}  // namespace kestrova::auth
