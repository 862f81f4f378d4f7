// What checking an access token costs: the first check of a token (the
// signature work, with the cache off so that every round does it) for RS256
// and ES256, and a check answered from the cache of checked tokens, on one
// thread and on several at once.
// Run: build/bench/token_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "auth/test_keys.hpp"
#include "auth/token_verifier.hpp"

namespace {

using namespace kestrova;
using auth::test::TestKey;

constexpr char kIssuer[] = "https://as.example";
constexpr char kAudience[] = "https://mcp.example/mcp";
constexpr char kJwksUrl[] = "https://as.example/jwks";

std::shared_ptr<auth::TokenVerifier> loadedVerifier(size_t cacheEntries) {
  auth::VerifierOptions opts;
  opts.issuer = kIssuer;
  opts.audience = kAudience;
  opts.cacheEntries = cacheEntries;
  const std::string jwks = auth::test::jwks({TestKey::rsa(0).jwk("rsa1"), TestKey::ec().jwk("ec1")});
  auto fetch = [jwks](std::string url, auth::FetchDone done) {
    if (url == kJwksUrl) return done(jwks);
    done(std::string("{\"issuer\":\"") + kIssuer + "\",\"jwks_uri\":\"" + kJwksUrl + "\"}");
  };
  auto v = auth::TokenVerifier::create(opts, fetch, nullptr);
  v->start();
  for (int i = 0; i < 1000 && !v->ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!v->ready()) throw std::runtime_error("keys did not load");
  return v;
}

// A token as an authorization server issues them: a few hundred bytes of
// claims, a group list, a scope.
std::string token(std::string_view alg) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string claims =
      std::string("{\"iss\":\"") + kIssuer + "\",\"aud\":\"" + kAudience +
      "\",\"sub\":\"alice@example.com\",\"groups\":[\"sales\",\"emea\",\"analysts\"]," +
      "\"scope\":\"openid mcp:read\",\"client_id\":\"vscode\",\"jti\":\"" + std::string(32, 'j') +
      "\",\"iat\":" + std::to_string(now) + ",\"exp\":" + std::to_string(now + 3600) + "}";
  if (alg == "ES256")
    return auth::test::signedToken(R"({"alg":"ES256","kid":"ec1"})", claims, TestKey::ec(), alg);
  return auth::test::signedToken(R"({"alg":"RS256","kid":"rsa1","typ":"at+jwt"})", claims, TestKey::rsa(0),
                                 alg);
}

void verifyOnce(auth::TokenVerifier& v, const std::string& t, benchmark::State& state) {
  bool ok = false;
  v.verify(t, [&](auth::Verdict verdict) { ok = verdict.kind == auth::Verdict::Kind::Admitted; });
  if (!ok) state.SkipWithError("token refused");
}

void FirstCheck(benchmark::State& state, const char* alg) {
  auto v = loadedVerifier(0);
  const std::string t = token(alg);
  for (auto _ : state) verifyOnce(*v, t, state);
  state.counters["signatures"] = static_cast<double>(v->signatureChecks());
}
BENCHMARK_CAPTURE(FirstCheck, RS256, "RS256");
BENCHMARK_CAPTURE(FirstCheck, ES256, "ES256");

std::shared_ptr<auth::TokenVerifier> shared;

void CacheHit(benchmark::State& state, const char* alg) {
  if (state.thread_index() == 0) shared = loadedVerifier(10000);
  const std::string t = token(alg);
  for (auto _ : state) verifyOnce(*shared, t, state);
  if (state.thread_index() == 0) {
    state.counters["signatures"] = static_cast<double>(shared->signatureChecks());
    shared.reset();
  }
}
BENCHMARK_CAPTURE(CacheHit, RS256, "RS256")->Threads(1)->Threads(8);
BENCHMARK_CAPTURE(CacheHit, ES256, "ES256")->Threads(1);

}  // namespace

BENCHMARK_MAIN();
