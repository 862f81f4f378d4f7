/*
 * Checks how an issuer's metadata is located, vetted and turned into loaded keys. Two table tests
 * call the URL functions directly; the others script replies on the fixture's fake fetcher, start
 * a verifier and read the outcome from fetch counts, verdicts and log lines. The replies have to
 * be in place before the start, because that sets the fetching off. Where loading is meant to
 * fail, a test creates the verifier itself, as startVerifier() asserts that it becomes ready.
 */
#include "auth/discovery.hpp"

#include <gtest/gtest.h>

#include "auth/fixture.hpp"

namespace kestrova::auth::test {
namespace {

// RFC 8414's form goes between host and path, OpenID's after the path, and a trailing slash is
// dropped: /realms/x/ gives /.well-known/oauth-authorization-server/realms/x and
// /realms/x/.well-known/openid-configuration. Comparing vectors fixes the order of the two as
// well.
TEST(Discovery, MetadataUrlsPutTheWellKnownPartWhereEachStandardSays) {
  struct Case {
    const char* issuer;
    const char* rfc8414;
    const char* openid;
  };
  const Case cases[] = {
      {"https://as.example", "https://as.example/.well-known/oauth-authorization-server",
       "https://as.example/.well-known/openid-configuration"},
      {"https://as.example/", "https://as.example/.well-known/oauth-authorization-server",
       "https://as.example/.well-known/openid-configuration"},
      {"https://as.example:8443/tenant/a",
       "https://as.example:8443/.well-known/oauth-authorization-server/tenant/a",
       "https://as.example:8443/tenant/a/.well-known/openid-configuration"},
      {"http://127.0.0.1:4000/realms/x/",
       "http://127.0.0.1:4000/.well-known/oauth-authorization-server/realms/x",
       "http://127.0.0.1:4000/realms/x/.well-known/openid-configuration"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metadataUrls(c.issuer), (std::vector<std::string>{c.rfc8414, c.openid})) << c.issuer;
  }
}

TEST(Discovery, OnlyHttpsUnlessTheIssuerIsOnLoopback) {
  struct Case {
    const char* url;
    const char* issuer;
    bool ok;
  };
  const Case cases[] = {
      {"https://keys.example/jwks", "https://as.example", true},
      {"http://keys.example/jwks", "https://as.example", false},
      {"http://127.0.0.1:4000/jwks", "https://as.example", false},
      {"http://127.0.0.1:4000/jwks", "http://127.0.0.1:4000", true},
      {"http://localhost:4000/jwks", "http://[::1]:4000", true},
      {"http://[::1]:4000/jwks", "http://127.0.0.1:4000", true},
      {"http://keys.example/jwks", "http://127.0.0.1:4000", false},
      {"http://127.0.0.1.example/jwks", "http://127.0.0.1:4000", false},
      {"http://127.1/jwks", "http://127.0.0.1:4000", false},
      {"http://128.0.0.1/jwks", "http://127.0.0.1:4000", false},
      {"http://127.0.0.256/jwks", "http://127.0.0.1:4000", false},
      {"http://127.9.8.7/jwks", "http://127.0.0.1:4000", true},
      {"http://127.0.0.1:4000/jwks", "http://as.example", false},
      {"ftp://as.example/jwks", "https://as.example", false},
      {"/jwks", "https://as.example", false},
  };
  for (const Case& c : cases) {
    auto r = checkFetchable(c.url, c.issuer);
    EXPECT_EQ(r.has_value(), c.ok) << c.url << " for " << c.issuer;
  }
}

class DiscoveryTest : public VerifierTest {
 protected:
  static std::string metadata(std::string_view issuer, std::string_view jwks = kJwksUrl) {
    return "{\"issuer\":\"" + std::string(issuer) + "\",\"jwks_uri\":\"" + std::string(jwks) + "\"}";
  }
  bool logged(std::string_view words) {
    for (const std::string& line : logLines()) {
      if (line.find(words) != std::string::npos) return true;
    }
    return false;
  }
};

// Both documents name the right issuer but different key URLs, so the counts tell which one was
// used.
TEST_F(DiscoveryTest, AuthorizationServerMetadataComesFirst) {
  fake.answer(kOpenIdUrl, metadata(kIssuer, "https://as.example/other-jwks"));
  startVerifier();
  EXPECT_EQ(fake.calls(kOpenIdUrl), 0);
  EXPECT_EQ(fake.calls(kJwksUrl), 1);
}

TEST_F(DiscoveryTest, FallsBackToOpenIdConfiguration) {
  // Replaces the good answer scripted by the fixture's constructor, with which the second URL
  // would not be tried.
  fake.answer(kMetadataUrl, base::unexpected(std::string("status 404")));
  fake.answer(kOpenIdUrl, metadata(kIssuer));
  startVerifier();
  EXPECT_EQ(fake.calls(kMetadataUrl), 1);
  EXPECT_EQ(verifyNow(goodToken()).kind, Verdict::Kind::Admitted);
}

TEST_F(DiscoveryTest, PathIssuerUsesTheInsertedWellKnownForm) {
  opts.issuer = "https://as.example/tenant";
  fake.answer("https://as.example/.well-known/oauth-authorization-server/tenant",
              metadata("https://as.example/tenant"));
  startVerifier();
  // goodToken() names kIssuer unless told otherwise, and this verifier expects the tenant's
  // issuer.
  EXPECT_EQ(verifyNow(goodToken({{"iss", "\"https://as.example/tenant\""}})).kind, Verdict::Kind::Admitted);
}

TEST_F(DiscoveryTest, MetadataOfAnotherIssuerIsRefusedAndRetried) {
  // Differs from the configured issuer by the final slash alone, which is enough for a refusal.
  fake.answer(kMetadataUrl, metadata("https://as.example/"));
  fake.answer(kOpenIdUrl, metadata("https://evil.example"));
  verifier = TokenVerifier::create(opts, fake.fetch(), nullptr);
  verifier->start();
  ASSERT_TRUE(fake.waitForCalls(kOpenIdUrl, 2));  // a second attempt after the backoff
  EXPECT_FALSE(verifier->ready());
  EXPECT_EQ(fake.calls(kJwksUrl), 0);
  // Gone before the answer changes, so that the load checked below is the new verifier's.
  verifier.reset();

  // Once the issuer's own metadata is served, the next attempt loads the keys.
  fake.answer(kMetadataUrl, metadata(kIssuer));
  startVerifier();
  EXPECT_TRUE(logged("loaded 2 keys from https://as.example/jwks"));
}

TEST_F(DiscoveryTest, FailuresAreLoggedWithTheirCause) {
  fake.answer(kMetadataUrl, metadata(kIssuer, "http://keys.example/jwks"));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  verifier = TokenVerifier::create(opts, fake.fetch(), [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
    cv.notify_all();
  });
  verifier->start();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() >= 2; }));
    EXPECT_EQ(
        lines[0],
        "OAuth keys: cannot load them for issuer https://as.example: jwks_uri http://keys.example/jwks: "
        "not an https URL; next attempt in 5ms");
    // The delay grew from retryFirst, 5 ms, to 10 ms, still under the fixture's retryMax of 20 ms.
    EXPECT_NE(lines[1].find("next attempt in 10ms"), std::string::npos) << lines[1];
  }
  // With no attempt left to come, the count below is final.
  verifier.reset();  // stops the retries
  EXPECT_EQ(fake.calls("http://keys.example/jwks"), 0);
}

}  // namespace
}  // namespace kestrova::auth::test
