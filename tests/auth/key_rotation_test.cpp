/*
 * These tests check how the verifier refetches the issuer's key set when a token names a key id it
 * does not hold. Each one starts the verifier, which makes the first key-set request, then changes
 * what the fake fetch serves and judges tokens signed by either RSA test key. With hold on, a
 * request stays open so that outstanding verdicts can be looked at, and release() answers it on
 * the thread that calls it. The request count for the key URL tells a refetch from a verdict
 * reached with the keys in hand.
 */
#include <gtest/gtest.h>

#include <thread>

#include "auth/fixture.hpp"

namespace kestrova::auth::test {
namespace {

using Kind = Verdict::Kind;

class KeyRotationTest : public VerifierTest {
 protected:
  // The signing key and the kid are chosen apart, so a token can name a key that did not sign it
  // or that does not exist.
  std::string tokenBy(int rsa, std::string_view kid) {
    return signedToken(rsaHeader(kid), claimsJson({}, now_.load()), TestKey::rsa(rsa), "RS256");
  }
  // Keeps rsa1 next to rsa2, so tokens of the first key stay good after the refetch.
  void rotateIn() { fake.answer(kJwksUrl, jwks({TestKey::rsa(0).jwk("rsa1"), TestKey::rsa(1).jwk("rsa2")})); }
};

TEST_F(KeyRotationTest, UnknownKidRefetchesOncePerInterval) {
  startVerifier();
  ASSERT_EQ(fake.calls(kJwksUrl), 1);
  rotateIn();
  // The fake copies its answer when the request is made, not when it is released, so rotateIn()
  // has to come before the token that triggers the fetch.
  fake.hold(true);
  auto first = verifyLater(tokenBy(1, "rsa2"));
  EXPECT_EQ(fake.calls(kJwksUrl), 2);
  EXPECT_FALSE(first->verdict.has_value());  // waits for the keys
  fake.release();
  ASSERT_TRUE(first->wait());
  EXPECT_EQ(first->verdict->kind, Kind::Admitted) << first->verdict->reason;
  EXPECT_EQ(first->calls, 1);

  // A flood of unknown ids within the interval: answered at once, no fetch.
  for (int i = 0; i < 50; ++i) {
    advance(std::chrono::seconds(0));
    EXPECT_EQ(verifyNow(tokenBy(1, "gone" + std::to_string(i))).reason, "unknown key");
  }
  // The clock has not moved since the refetch, so this is second 29 of the interval; the
  // one-second step further down makes it 30, where a refetch is allowed again. Hold is still on,
  // so a fetch here would leave verifyNow without its verdict.
  advance(std::chrono::seconds(29));
  EXPECT_EQ(verifyNow(tokenBy(1, "gone")).reason, "unknown key");
  EXPECT_EQ(fake.calls(kJwksUrl), 2);

  // Past the interval, one more; the same token, refused before, is judged
  // again rather than answered from the cache.
  advance(std::chrono::seconds(1));
  auto later = verifyLater(tokenBy(1, "gone"));
  EXPECT_EQ(fake.calls(kJwksUrl), 3);
  fake.release();
  ASSERT_TRUE(later->wait());
  EXPECT_EQ(later->verdict->reason, "unknown key");
  // The new set lacks this kid too; that must end in a refusal and not in yet another fetch.
  EXPECT_EQ(fake.calls(kJwksUrl), 3);
  fake.hold(false);
}

TEST_F(KeyRotationTest, ConcurrentUnknownKidsShareOneFetch) {
  startVerifier();
  rotateIn();
  fake.hold(true);
  std::vector<std::shared_ptr<Pending>> waiting;
  waiting.push_back(verifyLater(tokenBy(1, "rsa2")));
  waiting.push_back(verifyLater(tokenBy(1, "rsa2")));
  // No set holds this kid, so the token shares the wait but is refused at the end; its index 2 is
  // what the loop below singles out.
  waiting.push_back(verifyLater(tokenBy(0, "elsewhere")));
  // Joined before the vector is touched again, so the push from the other thread needs no lock.
  std::thread other([&] { waiting.push_back(verifyLater(tokenBy(1, "rsa2"))); });
  other.join();
  EXPECT_EQ(fake.calls(kJwksUrl), 2);
  for (auto& w : waiting) EXPECT_FALSE(w->verdict.has_value());
  std::thread answerer([&] { fake.release(); });  // the answer comes from another thread
  answerer.join();
  for (size_t i = 0; i < waiting.size(); ++i) {
    ASSERT_TRUE(waiting[i]->wait());
    EXPECT_EQ(waiting[i]->calls, 1);
    EXPECT_EQ(waiting[i]->verdict->kind, i == 2 ? Kind::Invalid : Kind::Admitted)
        << waiting[i]->verdict->reason;
  }
  EXPECT_EQ(waiting[2]->verdict->reason, "unknown key");
  fake.hold(false);
}

TEST_F(KeyRotationTest, FailedRefetchKeepsTheKeys) {
  startVerifier();
  const std::string old = tokenBy(0, "rsa1");
  fake.answer(kJwksUrl, base::unexpected(std::string("status 503")));
  // Hold is off, so the failed answer arrives inside this verify, and the token is judged by the
  // keys from the start.
  EXPECT_EQ(verifyNow(tokenBy(1, "rsa2")).reason, "unknown key");
  EXPECT_EQ(fake.calls(kJwksUrl), 2);
  // This token has not been judged before, so its admission comes from the old keys and not from
  // the cache.
  EXPECT_EQ(verifyNow(old).kind, Kind::Admitted);
  EXPECT_TRUE(verifier->ready());
  bool told = false;
  for (const std::string& line : logLines()) told |= line.find("status 503") != std::string::npos;
  EXPECT_TRUE(told);
}

TEST_F(KeyRotationTest, WithdrawnKeyStopsAdmittingCachedTokens) {
  startVerifier();
  const std::string old = tokenBy(0, "rsa1");
  // Puts an admission into the cache, which the key swap must make worthless.
  ASSERT_EQ(verifyNow(old).kind, Kind::Admitted);
  // The issuer swaps its key; a token of the new one brings the new set.
  fake.answer(kJwksUrl, jwks({TestKey::rsa(1).jwk("rsa2")}));
  EXPECT_EQ(verifyNow(tokenBy(1, "rsa2")).kind, Kind::Admitted);
  EXPECT_EQ(verifyNow(old).reason, "unknown key");
}

// Several threads judge tokens (known, cached, rotated in, unknown) while a
// refetch is held and then answered.
using TokenVerifierConcurrency = KeyRotationTest;
TEST_F(TokenVerifierConcurrency, JudgesWhileARefetchIsHeld) {
  startVerifier();
  rotateIn();
  const std::string known = tokenBy(0, "rsa1");
  const std::string rotated = tokenBy(1, "rsa2");
  const std::string unknown = tokenBy(1, "nobody");
  fake.hold(true);
  std::atomic<int> answered{0}, wrong{0};
  std::atomic<bool> go{false};
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        // Staggers the threads: at i = 0 threads 0 to 3 begin with known, rotated, unknown and
        // known.
        const int which = (i + t) % 3;
        const std::string& token = which == 0 ? known : which == 1 ? rotated : unknown;
        // The callback may run after this round is over, so which is captured by value; the
        // counters it refers to outlive it because the answerer is joined only when all verdicts
        // are in.
        verifier->verify(token, [&, which](Verdict v) {
          bool ok = which == 0   ? v.kind == Kind::Admitted
                    : which == 1 ? v.kind == Kind::Admitted || v.reason == "unknown key"
                                 : v.reason == "unknown key";
          if (!ok) wrong.fetch_add(1);
          // Counted last, so that once answered reaches 4 * 200 = 800, wrong is final too.
          answered.fetch_add(1);
        });
      }
    });
  }
  go.store(true);
  ASSERT_TRUE(fake.waitForCalls(kJwksUrl, 2));
  std::thread answerer([&] {
    // Keep answering whatever is held until the judges are done.
    while (answered.load() < kThreads * kRounds) {
      // A single release might come before a later verify has been held, so it is repeated until
      // the last verdict is in.
      fake.release();
      std::this_thread::yield();
    }
  });
  for (auto& th : threads) th.join();
  answerer.join();
  EXPECT_EQ(answered.load(), kThreads * kRounds);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(fake.calls(kJwksUrl), 2);  // one refetch for all of them
  fake.hold(false);
  EXPECT_EQ(verifyNow(rotated).kind, Kind::Admitted);
}

}  // namespace
}  // namespace kestrova::auth::test
