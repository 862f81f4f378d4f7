#pragma once

// The issuer's signing keys, read from its JWK Set (RFC 7517) into OpenSSL
// keys once, so that a token's check is one signature verification.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

struct evp_pkey_st;

namespace kestrova::auth {

enum class KeyType { Rsa, EcP256 };

struct PkeyFree {
  void operator()(evp_pkey_st* k) const;
};
using Pkey = std::unique_ptr<evp_pkey_st, PkeyFree>;

struct Jwk {
  std::string kid;  // may be empty
  KeyType type = KeyType::Rsa;
  std::string alg;  // the key's own "alg", when it names one: only that algorithm may use it
  std::shared_ptr<evp_pkey_st> pkey;
};

struct KeySet {
  std::vector<Jwk> keys;
  // Keys left out, each as "<kid>: <why>", for the log.
  std::vector<std::string> skipped;

  // The keys with this id (an id may repeat across key types).
  std::vector<const Jwk*> withKid(std::string_view kid) const;
};

// Reads the signature keys of a JWK Set: RSA (n, e; 2048 bits or more) and
// EC on P-256 (x, y). Keys of other types or curves, and keys whose "use" is
// not "sig", are skipped, not errors; a document that is not a JWK Set is.
base::Expected<KeySet, std::string> parseJwks(std::string_view json);

}  // namespace kestrova::auth
