/*
 * These tests cover the parsing of a JWK Set and the limits of the token cache, both without a
 * verifier or a fetch. Parsing has to keep the usable keys and give a reason for those it skips,
 * while a document that is no key set is refused whole. The cache is overfilled and then probed
 * for what it still holds.
 */
#include <gtest/gtest.h>

#include "auth/base64url.hpp"
#include "auth/jwk.hpp"
#include "auth/test_keys.hpp"
#include "auth/token_cache.hpp"

namespace kestrova::auth::test {
namespace {

std::vector<std::string> kids(const KeySet& set) {
  std::vector<std::string> out;
  for (const Jwk& k : set.keys) out.push_back(k.kid);
  return out;
}

TEST(Jwks, KeepsSignatureKeysAndLeavesOutTheRest) {
  const std::string rsa = TestKey::rsa(0).jwk("rsa");
  const std::string ec = TestKey::ec().jwk("ec");
  std::string enc = TestKey::rsa(1).jwk("enc");
  // The five characters replaced are the word sig with its quotes, which turns a sound RSA key
  // into an encryption key.
  enc.replace(enc.find("\"sig\""), 5, "\"enc\"");
  // Both coordinates have the right 32 bytes, so the refusal must come from the point itself and
  // not from its size.
  const std::string offCurve = R"({"kid":"off","kty":"EC","crv":"P-256","x":")" +
                               encodeBase64Url(std::string(32, '\x01')) + R"(","y":")" +
                               encodeBase64Url(std::string(32, '\x02')) + "\"}";
  const std::string p384 = R"({"kid":"p384","kty":"EC","crv":"P-384","x":"AA","y":"AA"})";
  const std::string oct = R"({"kid":"oct","kty":"oct","k":"c2VjcmV0"})";
  const std::string noN = R"({"kid":"non","kty":"RSA","e":"AQAB"})";
  // The plus sign is not in the base64url alphabet, so e cannot be decoded.
  const std::string badE = R"({"kid":"bade","kty":"RSA","n":"AQAB","e":"A+B"})";
  // Ten members go in: two are kept, seven are reported, and the bare 7, which is not an object,
  // is passed over without a line.
  auto set =
      parseJwks(jwks({rsa, enc, offCurve, p384, oct, noN, badE, "7", TestKey::weakRsa().jwk("weak"), ec}));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(kids(*set), (std::vector<std::string>{"rsa", "ec"}));
  EXPECT_EQ(set->skipped,
            (std::vector<std::string>{"enc: not a signature key", "off: not a valid key",
                                      "p384: unsupported curve", "oct: unsupported key type", "non: no \"n\"",
                                      "bade: bad \"e\"", "weak: RSA key under 2048 bits"}));
}

TEST(Jwks, RefusesWhatIsNotAKeySet) {
  for (const char* doc : {"", "[]", "{}", R"({"keys":{}})", R"({"keys":[)"}) {
    EXPECT_FALSE(parseJwks(doc)) << doc;
  }
}

TEST(TokenCache, StaysWithinItsBounds) {
  struct Case {
    // In the second case 3,200 bytes hold at most 32 tokens of 100 bytes, well before the 1000
    // entries are used up.
    size_t entries, bytes, tokenSize;
    size_t most;
  };
  const Case cases[] = {
      {32, size_t{1} << 20, 100, 32},  // bounded by entries
      {1000, 32 * 100, 100, 32},       // bounded by bytes
  };
  const TimePoint now{};
  for (const Case& c : cases) {
    TokenCache cache(c.entries, c.bytes);
    std::vector<std::string> tokens;
    for (int i = 0; i < 1000; ++i) {
      std::string t = std::to_string(i);
      // The number stays in front of the padding, so tokens of equal length still differ.
      t.resize(c.tokenSize, '.');
      cache.insert(t, TokenCache::Entry{Verdict{Verdict::Kind::Invalid, nullptr, "bad signature"}, {}, 1});
      tokens.push_back(std::move(t));
    }
    size_t kept = 0;
    for (const std::string& t : tokens) kept += cache.find(t, now, 1).has_value();
    // Only an upper bound is checked, so the cache is free to keep fewer than the limit.
    EXPECT_LE(kept, c.most);
    EXPECT_GT(kept, 0u);
    EXPECT_TRUE(cache.find(tokens.back(), now, 1));   // the newest stays
    EXPECT_FALSE(cache.find(tokens.back(), now, 2));  // not for another key set
    EXPECT_FALSE(cache.find(tokens.back() + "x", now, 1));
  }
}

}  // namespace
}  // namespace kestrova::auth::test
