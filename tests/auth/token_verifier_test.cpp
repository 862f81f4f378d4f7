/*
 * These tests put single tokens before a running verifier and check the verdict: its kind, its
 * reason and the caller it names. Most of the work is in tables of tokens built from a good one
 * with some claim, header or signature changed, each with its expected outcome. Options and served
 * documents must be set before the verifier is started, since it is built from them and fetches
 * its keys then. The count of signature checks shows whether a verdict took cryptographic work or
 * came from the cache or an earlier check.
 */
#include "auth/token_verifier.hpp"

#include <gtest/gtest.h>

#include "auth/base64url.hpp"
#include "auth/fixture.hpp"

namespace kestrova::auth::test {
namespace {

using Kind = Verdict::Kind;

// Flips one bit in the middle of the decoded signature and encodes it again, so the token stays
// well formed at the same length and only the signature check can refuse it. The token must have a
// signature that decodes and is not empty.
std::string flipSignatureByte(const std::string& token) {
  size_t dot = token.rfind('.');
  std::string sig = *decodeBase64Url(token.substr(dot + 1));
  sig[sig.size() / 2] ^= 0x01;
  return token.substr(0, dot + 1) + encodeBase64Url(sig);
}

// Replaces the header (0), the claims (1) or the signature (2) and leaves the others as they were,
// without signing again. The token must have three parts; an empty text leaves the dots in place,
// so an emptied signature ends the token with a dot.
std::string withPart(const std::string& token, int index, const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  // The loop stops at the last dot, so what follows it is added here: a.b.c yields a and b in the
  // loop and c now.
  parts.push_back(token.substr(start));
  parts[index] = text;
  return parts[0] + "." + parts[1] + "." + parts[2];
}

class TokenVerifierTest : public VerifierTest {};

TEST_F(TokenVerifierTest, RefusesBadTokensWithTheirReason) {
  startVerifier();
  const TestKey& rsa = TestKey::rsa(0);
  const TestKey& ec = TestKey::ec();
  const std::string claims = claimsJson({});
  const std::string good = goodToken();
  const std::string header64 = encodeBase64Url(rsaHeader());
  // Built by hand because signedToken has no way to ask for a DER signature.
  const std::string ecInput =
      encodeBase64Url(R"({"alg":"ES256","kid":"ec1"})") + "." + encodeBase64Url(claims);
  struct Case {
    const char* name;
    std::string token;
    const char* reason;
  };
  // The time cases lie one second outside the 60-second leeway: exp at kStart - 61, nbf and iat at
  // kStart + 61. Some tokens have more than one flaw, and the reason then shows which check comes
  // first: a good token given an alg none header no longer matches its signature either, yet the
  // algorithm is what gets named. The issuer is compared exactly, so a trailing slash is enough to
  // refuse it.
  const Case cases[] = {
      {"expired past the leeway", goodToken({{"exp", std::to_string(kStart - 61)}}), "expired"},
      {"not yet valid", goodToken({{"nbf", std::to_string(kStart + 61)}}), "not yet valid"},
      {"issued in the future", goodToken({{"iat", std::to_string(kStart + 61)}}), "not yet valid"},
      {"no expiry", goodToken({{"exp", ""}}), "no expiry"},
      {"wrong issuer", goodToken({{"iss", "\"https://as.example/\""}}), "wrong issuer"},
      {"no issuer", goodToken({{"iss", ""}}), "wrong issuer"},
      {"wrong audience", goodToken({{"aud", "\"https://other.example/mcp\""}}), "wrong audience"},
      {"audience array without ours", goodToken({{"aud", "[\"a\",\"b\"]"}}), "wrong audience"},
      {"no user claim", goodToken({{"sub", ""}}), "no user claim"},
      {"user claim not a string", goodToken({{"sub", "42"}}), "no user claim"},
      {"alg none, unsigned",
       encodeBase64Url(R"({"alg":"none","kid":"rsa1"})") + "." + encodeBase64Url(claims) + ".",
       "unsupported algorithm"},
      {"alg none, with the signature of a good token",
       withPart(good, 0, encodeBase64Url(R"({"alg":"none"})")), "unsupported algorithm"},
      {"HS256 with the RSA public key as the secret",
       hs256Token(rsaHeader("rsa1", "HS256"), claims, rsa.publicPem()), "unsupported algorithm"},
      {"unsigned RS256", withPart(good, 2, ""), "bad signature"},
      {"flipped signature byte", flipSignatureByte(good), "bad signature"},
      {"claims changed after signing", withPart(good, 1, encodeBase64Url(claimsJson({{"sub", "\"root\""}}))),
       "bad signature"},
      {"signed by a key not in the set", signedToken(rsaHeader(), claims, TestKey::rsa(1), "RS256"),
       "bad signature"},
      {"unknown kid", signedToken(rsaHeader("nobody"), claims, rsa, "RS256"), "unknown key"},
      {"ES256 signature in DER", ecInput + "." + encodeBase64Url(ec.sign("ES256", ecInput, true)),
       "bad signature"},
      {"RS256 header naming the EC key", signedToken(rsaHeader("ec1"), claims, rsa, "RS256"),
       "algorithm does not match key"},
      {"ES256 header naming the RSA key", signedToken(R"({"alg":"ES256","kid":"rsa1"})", claims, ec, "ES256"),
       "algorithm does not match key"},
      {"padded base64", withPart(good, 0, header64 + "="), "malformed token"},
      {"standard base64 alphabet", withPart(good, 2, "ab+/"), "malformed token"},
      {"non-canonical last character", withPart(good, 0, header64.substr(0, header64.size() - 1) + "z"),
       "malformed token"},
      {"header not JSON", withPart(good, 0, encodeBase64Url("{\"alg\":")), "malformed token"},
      {"claims not an object", withPart(good, 1, encodeBase64Url("[1]")), "malformed token"},
      {"two parts", good.substr(0, good.rfind('.')), "malformed token"},
      {"four parts", good + ".x", "malformed token"},
      {"five parts (an encrypted token)", good + ".a.b", "malformed token"},
      {"empty", "", "malformed token"},
      {"typ of another kind",
       signedToken(R"({"alg":"RS256","kid":"rsa1","typ":"JWE"})", claims, rsa, "RS256"), "wrong token type"},
      {"a critical header extension",
       signedToken(R"({"alg":"RS256","kid":"rsa1","crit":["exp"],"exp":1})", claims, rsa, "RS256"),
       "unsupported header"},
  };
  std::vector<std::string> tokens;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Collected so that the log can be searched for them after all have been judged.
    tokens.push_back(c.token);
    Verdict v = verifyNow(c.token);
    EXPECT_EQ(v.kind, Kind::Invalid);
    EXPECT_EQ(v.reason, c.reason);
    // A refused token names no caller, even where its claims could be read.
    EXPECT_EQ(v.caller, nullptr);
    // Judged again from the cache or afresh, the answer is the same.
    EXPECT_EQ(verifyNow(c.token).reason, c.reason);
  }
  expectNotLogged(tokens);
}

TEST_F(TokenVerifierTest, AdmitsEachAlgorithmWithinTheLeeway) {
  // Replaces the key set before the start. Only ps1 carries an alg, which binds it to PS256, while
  // rsa1 serves both RS256 and RS512 below. ec1 is the only EC key, so an ES256 token without a
  // kid has just one candidate.
  fake.answer(kJwksUrl, jwks({TestKey::rsa(0).jwk("rsa1"), TestKey::ec().jwk("ec1"),
                              TestKey::rsa(1).jwk("ps1", "PS256")}));
  startVerifier();
  const std::string claims = claimsJson({});
  struct Case {
    const char* name;
    std::string token;
  };
  // The times here lie one second inside the leeway, 59 against 60. The fractional case also
  // checks the number formats: exp is ten and a half seconds ahead, and 1.5e9 is 1,500,000,000,
  // well before the clock's start.
  const Case cases[] = {
      {"RS256", goodToken()},
      {"RS512", signedToken(rsaHeader("rsa1", "RS512"), claims, TestKey::rsa(0), "RS512")},
      {"PS256 on a key bound to it",
       signedToken(rsaHeader("ps1", "PS256"), claims, TestKey::rsa(1), "PS256")},
      {"ES256", signedToken(R"({"alg":"ES256","kid":"ec1","typ":"JWT"})", claims, TestKey::ec(), "ES256")},
      {"no kid: the one key of the type", signedToken(R"({"alg":"ES256"})", claims, TestKey::ec(), "ES256")},
      {"expired within the leeway", goodToken({{"exp", std::to_string(kStart - 59)}})},
      {"nbf within the leeway", goodToken({{"nbf", std::to_string(kStart + 59)}})},
      {"fractional times", goodToken({{"exp", std::to_string(kStart + 10) + ".5"}, {"iat", "1.5e9"}})},
      {"audience array holding ours", goodToken({{"aud", std::string("[\"a\",\"") + kAudience + "\"]"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v = verifyNow(c.token);
    EXPECT_EQ(v.kind, Kind::Admitted) << v.reason;
    // Stops the test here, since the lines after it read through the pointer.
    ASSERT_NE(v.caller, nullptr);
    EXPECT_EQ(v.caller->user, "alice");
    EXPECT_EQ(v.caller->how, model::AuthMethod::OAuth);
  }
  // A key bound to PS256 does not take RS256 from the same RSA key.
  EXPECT_EQ(verifyNow(signedToken(rsaHeader("ps1", "RS256"), claims, TestKey::rsa(1), "RS256")).reason,
            "algorithm does not match key");
}

TEST_F(TokenVerifierTest, ReadsTheUserAndGroupsClaims) {
  // Both names must be set before startVerifier(), which builds the verifier from opts.
  opts.userClaim = "preferred_username";
  opts.groupsClaim = "roles";
  startVerifier();
  struct Case {
    Fields claims;
    std::vector<std::string> groups;
  };
  // A list gives its strings as groups, a lone string counts as one group, and an entry that is
  // not a string is dropped without refusing the token. In the last case the groups stand under a
  // claim that is not the configured one, so the caller has none.
  const Case cases[] = {
      {{{"preferred_username", "\"bob\""}, {"roles", "[\"support\",\"night\"]"}}, {"support", "night"}},
      {{{"preferred_username", "\"bob\""}, {"roles", "\"support\""}}, {"support"}},
      {{{"preferred_username", "\"bob\""}, {"roles", "[\"support\",7]"}}, {"support"}},
      {{{"preferred_username", "\"bob\""}, {"groups", "[\"sales\"]"}}, {}},
  };
  for (const Case& c : cases) {
    Verdict v = verifyNow(goodToken(c.claims));
    ASSERT_EQ(v.kind, Kind::Admitted) << v.reason;
    EXPECT_EQ(v.caller->user, "bob");
    EXPECT_EQ(v.caller->groups, c.groups);
  }
  // `sub` is not the user claim here.
  EXPECT_EQ(verifyNow(goodToken({{"sub", "\"alice\""}})).reason, "no user claim");
}

TEST_F(TokenVerifierTest, MissingScopeIsInsufficientNotInvalid) {
  // A token needs both of these; having one is not enough.
  opts.requiredScopes = {"mcp:read", "reports"};
  startVerifier();
  struct Case {
    Fields claims;
    Kind kind;
  };
  // Scopes may come as a space-separated string in scope, or in scp as a list or a string; order
  // and extra scopes do not matter. They are compared as whole words: mcp:readreports and
  // reports:x contain the required text but do not grant it.
  const Case cases[] = {
      {{{"scope", "\"openid mcp:read reports\""}}, Kind::Admitted},
      {{{"scp", "[\"reports\",\"mcp:read\"]"}}, Kind::Admitted},
      {{{"scp", "\"mcp:read reports\""}}, Kind::Admitted},
      {{{"scope", "\"mcp:read\""}}, Kind::InsufficientScope},
      {{{"scope", "\"mcp:readreports\""}}, Kind::InsufficientScope},
      {{{"scope", "\"mcp:read reports:x\""}}, Kind::InsufficientScope},
      {{}, Kind::InsufficientScope},
  };
  for (const Case& c : cases) {
    Verdict v = verifyNow(goodToken(c.claims));
    EXPECT_EQ(v.kind, c.kind) << claimsJson(c.claims);
    // Unlike an invalid token, one that lacks a scope still names its caller, because the token
    // itself is genuine.
    ASSERT_NE(v.caller, nullptr);
    EXPECT_EQ(v.caller->user, "alice");
    if (c.kind == Kind::InsufficientScope) {
      EXPECT_EQ(v.reason, "insufficient scope");
    }
  }
}

TEST_F(TokenVerifierTest, CacheHitSkipsTheSignatureButHonoursExpiry) {
  startVerifier();
  const std::string token = goodToken({{"exp", std::to_string(kStart + 100)}});
  ASSERT_EQ(verifyNow(token).kind, Kind::Admitted);
  // The first verdict costs one signature check; the three repeats that follow must leave the
  // count at 1.
  ASSERT_EQ(verifier->signatureChecks(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(verifyNow(token).kind, Kind::Admitted);
  EXPECT_EQ(verifier->signatureChecks(), 1u);

  advance(std::chrono::seconds(100 + 60));  // exactly at exp + leeway: still good
  EXPECT_EQ(verifyNow(token).kind, Kind::Admitted);
  // Now 161 seconds after the start, one past exp plus leeway (100 + 60).
  advance(std::chrono::seconds(1));
  Verdict late = verifyNow(token);
  EXPECT_EQ(late.kind, Kind::Invalid);
  EXPECT_EQ(late.reason, "expired");
  EXPECT_EQ(late.caller, nullptr);
  // The expiry was noticed without checking the signature again.
  EXPECT_EQ(verifier->signatureChecks(), 1u);

  // A refused token is as cheap the second time.
  const std::string forged = flipSignatureByte(goodToken());
  EXPECT_EQ(verifyNow(forged).reason, "bad signature");
  EXPECT_EQ(verifyNow(forged).reason, "bad signature");
  // One check for the admitted token and one for the forged one; the second refusal came from the
  // cache.
  EXPECT_EQ(verifier->signatureChecks(), 2u);
}

TEST_F(TokenVerifierTest, NotYetValidIsNotKept) {
  startVerifier();
  // With the 60-second leeway the token becomes good at kStart + 60, so it is refused now and must
  // be admitted at kStart + 61. Had the first refusal been cached, it would wrongly come back
  // then.
  const std::string token = goodToken({{"nbf", std::to_string(kStart + 120)}});
  EXPECT_EQ(verifyNow(token).reason, "not yet valid");
  advance(std::chrono::seconds(61));
  EXPECT_EQ(verifyNow(token).kind, Kind::Admitted);
}

TEST_F(TokenVerifierTest, UnavailableUntilKeysAreLoadedButMalformedIsStillInvalid) {
  fake.answer(kJwksUrl, base::unexpected(std::string("connection refused")));
  fake.answer(kOpenIdUrl, base::unexpected(std::string("connection refused")));
  // Built by hand because startVerifier() waits for keys, which never arrive here. The clock reads
  // now_ on each call, so the verifier follows the test's time.
  verifier = TokenVerifier::create(opts, fake.fetch(), nullptr, [this] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load()));
  });
  verifier->start();
  ASSERT_TRUE(fake.waitForCalls(kJwksUrl, 2));  // tried, failed, tried again
  EXPECT_FALSE(verifier->ready());
  Verdict v = verifyNow(goodToken());
  // Without keys a good token can be neither admitted nor refused, so the verdict must not call it
  // invalid.
  EXPECT_EQ(v.kind, Kind::Unavailable);
  // A broken form or a foreign issuer can be told without any key, so these two are refused even
  // now.
  EXPECT_EQ(verifyNow("not-a-token").reason, "malformed token");
  EXPECT_EQ(verifyNow(goodToken({{"iss", "\"https://evil.example\""}})).reason, "wrong issuer");
  EXPECT_EQ(verifier->signatureChecks(), 0u);
}

TEST_F(TokenVerifierTest, OversizedTokenIsRefusedUnread) {
  startVerifier();
  // The token is properly signed, so its size is the only ground for refusal; the 20,000 padding
  // characters alone grow to more than 26,000 in base64url.
  std::string huge = goodToken({{"pad", "\"" + std::string(20000, 'a') + "\""}});
  EXPECT_EQ(verifyNow(huge).reason, "token too large");
  // The size is checked before any cryptographic work is spent on the token.
  EXPECT_EQ(verifier->signatureChecks(), 0u);
}

}  // namespace
}  // namespace kestrova::auth::test
