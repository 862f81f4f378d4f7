#pragma once

// Keys made with OpenSSL for the tests, and tokens signed with them, so that
// every token a test sends is one a real authorization server could issue
// (or a deliberate corruption of one).

#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace kestrova::auth::test {

class TestKey {
 public:
  static const TestKey& rsa(int which = 0);  // RSA 2048; each index a different key
  static const TestKey& ec();                // P-256
  static const TestKey& weakRsa();           // RSA 1024, which no verifier should take

  // The public key as a JWK member of a JWK Set, with this kid (and "alg"
  // when given).
  std::string jwk(std::string_view kid, std::string_view alg = {}) const;
  // The public key in PEM, as an HMAC secret for the key-confusion attack.
  std::string publicPem() const;
  // A signature of `input` by `alg` ("RS256", "PS256", "ES256"); ES256 in the
  // JOSE form (r||s) unless `der`.
  std::string sign(std::string_view alg, std::string_view input, bool der = false) const;

 private:
  explicit TestKey(evp_pkey_st* k);
  std::shared_ptr<evp_pkey_st> key_;
};

std::string jwks(std::initializer_list<std::string> keys);

// "<b64url(header)>.<b64url(claims)>.<b64url(signature)>"
std::string signedToken(std::string_view header, std::string_view claims, const TestKey& key,
                        std::string_view alg);
std::string hs256Token(std::string_view header, std::string_view claims, std::string_view secret);

}  // namespace kestrova::auth::test
