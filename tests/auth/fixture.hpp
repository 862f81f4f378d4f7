#pragma once

// A verifier wired to a fake fetch and a clock the test moves, with the
// authorization server's documents served from memory.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/test_keys.hpp"
#include "auth/token_verifier.hpp"

namespace kestrova::auth::test {

inline constexpr char kIssuer[] = "https://as.example";
inline constexpr char kAudience[] = "https://mcp.example/mcp";
inline constexpr char kMetadataUrl[] = "https://as.example/.well-known/oauth-authorization-server";
inline constexpr char kOpenIdUrl[] = "https://as.example/.well-known/openid-configuration";
inline constexpr char kJwksUrl[] = "https://as.example/jwks";
inline constexpr int64_t kStart = 1'800'000'000;  // the test clock's start, in seconds

// Serves each URL its set answer (else "status 404"), counts the requests,
// and while `hold` is on keeps the answers until release().
class FakeFetch {
 public:
  void answer(const std::string& url, base::Expected<std::string, std::string> a) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(url, std::move(a));
  }
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
  }
  int calls(const std::string& url) {
    std::lock_guard lock(mu_);
    return calls_[url];
  }
  // Waits (loosely bounded) until `url` was asked for `n` times in all.
  bool waitForCalls(const std::string& url, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_[url] >= n; });
  }
  // Answers every held request, outside the lock, on the calling thread.
  void release() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu_);
      run.swap(held_);
    }
    for (auto& f : run) f();
  }

  Fetch fetch() {
    return [this](std::string url, FetchDone done) {
      base::Expected<std::string, std::string> a = base::unexpected(std::string("status 404"));
      bool held;
      {
        std::lock_guard lock(mu_);
        ++calls_[url];
        if (auto it = answers_.find(url); it != answers_.end()) a = it->second;
        held = hold_;
        if (held) held_.push_back([done, a] { done(a); });
        cv_.notify_all();
      }
      if (!held) done(std::move(a));
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, base::Expected<std::string, std::string>> answers_;
  std::map<std::string, int> calls_;
  bool hold_ = false;
  std::vector<std::function<void()>> held_;
};

// Claims as JSON members; a member set to "" is left out.
using Fields = std::map<std::string, std::string>;
std::string claimsJson(const Fields& overrides, int64_t now = kStart);
std::string rsaHeader(std::string_view kid = "rsa1", std::string_view alg = "RS256");

class VerifierTest : public ::testing::Test {
 protected:
  VerifierTest();
  ~VerifierTest() override;

  // Builds the verifier (after the test has adjusted `opts`), starts it and
  // waits until its keys are in.
  void startVerifier();
  // A verify whose `done` must be called before verify returns.
  Verdict verifyNow(const std::string& token);
  // A verify answered later; the verdict lands in the returned slot.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Verdict> verdict;
    int calls = 0;
    bool wait();
  };
  std::shared_ptr<Pending> verifyLater(const std::string& token);

  // A token of the test issuer for the test audience, by the first RSA key.
  std::string goodToken(const Fields& overrides = {});
  void advance(std::chrono::seconds d) { now_ += d.count(); }
  std::vector<std::string> logLines();
  // Fails the test if any line logged holds one of these.
  void expectNotLogged(const std::vector<std::string>& tokens);

  VerifierOptions opts;
  FakeFetch fake;
  std::atomic<int64_t> now_{kStart};
  std::shared_ptr<TokenVerifier> verifier;

 private:
  std::mutex logMu_;
  std::condition_variable logCv_;
  std::vector<std::string> log_;
};

}  // namespace kestrova::auth::test
