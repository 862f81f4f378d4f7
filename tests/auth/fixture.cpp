/*
 * Builds claims and signed tokens, and runs a verifier against scripted replies and a clock the
 * fixture holds in now_. The constructor scripts a working issuer with two keys, so a test changes
 * only what it is about before startVerifier(). Log lines gather under logMu_, and their arrival
 * wakes the wait for readiness.
 */
#include "auth/fixture.hpp"

namespace kestrova::auth::test {

// Values are raw JSON, so strings bring their own quotes. An override replaces or adds a claim,
// and an empty one leaves it out; now = 1000 gives exp 1300.
std::string claimsJson(const Fields& overrides, int64_t now) {
  Fields f = {
      {"iss", std::string("\"") + kIssuer + "\""},
      {"aud", std::string("\"") + kAudience + "\""},
      {"exp", std::to_string(now + 300)},
      {"iat", std::to_string(now)},
      {"sub", "\"alice\""},
  };
  for (const auto& [k, v] : overrides) f[k] = v;
  std::string s = "{";
  for (const auto& [k, v] : f) {
    if (v.empty()) continue;
    // Tests what was written, not the position, as earlier claims may have been left out.
    if (s.size() > 1) s += ",";
    s += "\"" + k + "\":" + v;
  }
  return s + "}";
}

std::string rsaHeader(std::string_view kid, std::string_view alg) {
  return "{\"alg\":\"" + std::string(alg) + "\",\"kid\":\"" + std::string(kid) + "\",\"typ\":\"at+jwt\"}";
}

VerifierTest::VerifierTest() {
  opts.issuer = kIssuer;
  opts.audience = kAudience;
  opts.retryFirst = std::chrono::milliseconds(5);
  opts.retryMax = std::chrono::milliseconds(20);
  fake.answer(kMetadataUrl,
              std::string("{\"issuer\":\"") + kIssuer + "\",\"jwks_uri\":\"" + kJwksUrl + "\"}");
  fake.answer(kJwksUrl, jwks({TestKey::rsa(0).jwk("rsa1"), TestKey::ec().jwk("ec1")}));
}

// The verifier's callbacks use the log, its mutex and the clock, so it goes before those members.
VerifierTest::~VerifierTest() { verifier.reset(); }

void VerifierTest::startVerifier() {
  verifier = TokenVerifier::create(
      opts, fake.fetch(),
      [this](std::string_view line) {
        std::lock_guard lock(logMu_);
        log_.emplace_back(line);
        logCv_.notify_all();
      },
      [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); });
  verifier->start();
  std::unique_lock lock(logMu_);
  logCv_.wait_for(lock, std::chrono::seconds(10), [&] { return verifier->ready(); });
  ASSERT_TRUE(verifier->ready());
}

// For answers given before verify() returns: the callback writes to locals. Others need
// verifyLater().
Verdict VerifierTest::verifyNow(const std::string& token) {
  std::optional<Verdict> got;
  int calls = 0;
  verifier->verify(token, [&](Verdict v) {
    ++calls;
    got = std::move(v);
  });
  EXPECT_EQ(calls, 1);
  return got.value_or(Verdict{Verdict::Kind::Invalid, nullptr, "(no answer)"});
}

bool VerifierTest::Pending::wait() {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(10), [&] { return verdict.has_value(); });
}

std::shared_ptr<VerifierTest::Pending> VerifierTest::verifyLater(const std::string& token) {
  auto p = std::make_shared<Pending>();
  // The captured pointer keeps the Pending alive for a late answer.
  verifier->verify(token, [p](Verdict v) {
    std::lock_guard lock(p->mu);
    ++p->calls;
    p->verdict = std::move(v);
    p->cv.notify_all();
  });
  return p;
}

std::string VerifierTest::goodToken(const Fields& overrides) {
  return signedToken(rsaHeader(), claimsJson(overrides, now_.load()), TestKey::rsa(0), "RS256");
}

std::vector<std::string> VerifierTest::logLines() {
  std::lock_guard lock(logMu_);
  return log_;
}

void VerifierTest::expectNotLogged(const std::vector<std::string>& tokens) {
  for (const std::string& line : logLines()) {
    for (const std::string& t : tokens) {
      if (t.size() < 16) continue;
      // Without a dot, rfind() gives npos and the sum wraps to 0: the whole token.
      std::string signature = t.substr(t.rfind('.') + 1);
      EXPECT_EQ(line.find(t), std::string::npos) << line;
      if (signature.size() >= 16) {
        EXPECT_EQ(line.find(signature), std::string::npos) << line;
      }
    }
  }
}

}  // namespace kestrova::auth::test
