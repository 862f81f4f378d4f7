#pragma once

// Checks OAuth access tokens that are JWTs signed by the authorization
// server, against the keys it publishes (its JWKS, found through its
// metadata). Everything a check needs is local once the keys are in, so any
// instance of the server checks any token; a token seen before is answered
// from a cache without the signature work, its expiry still honoured.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/expected.hpp"
#include "model/caller.hpp"

namespace kestrova::auth {

// Fetches one URL (GET) and calls `done` exactly once, from any thread (also
// before it returns), with the body of a 200 answer or a short error text.
// The application supplies it; it bounds the exchange in time and size.
using FetchDone = std::function<void(base::Expected<std::string, std::string>)>;
using Fetch = std::function<void(std::string url, FetchDone done)>;

// Receives one line for the log: key loading failures and retries. Never a
// token.
using LogFn = std::function<void(std::string_view line)>;

// The wall clock the token times (exp, nbf, iat) are compared with.
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct VerifierOptions {
  std::string issuer;                       // compared with `iss` exactly; its metadata is found from it
  std::string audience;                     // must be `aud` or one of its items
  std::vector<std::string> requiredScopes;  // every one must be in `scope` (or `scp`)
  std::string userClaim = "sub";            // a string: Caller::user
  std::string groupsClaim = "groups";       // an array of strings, or one string: Caller::groups
  std::chrono::seconds leeway{60};          // clock skew allowed on exp, nbf and iat
  // An unknown key id refetches the JWKS at most this often (by `Clock`).
  std::chrono::seconds refetchInterval{30};
  size_t cacheEntries = 10000;  // checked tokens remembered; the oldest go first
  // Waits between attempts while the keys have never been loaded: the first,
  // doubled after each failure up to the last.
  std::chrono::milliseconds retryFirst{1000};
  std::chrono::milliseconds retryMax{30000};
};

struct Verdict {
  enum class Kind {
    Admitted,           // `caller` says who
    Invalid,            // `reason` says why ("expired", "bad signature", ...)
    InsufficientScope,  // a valid token short of a required scope; `caller` says whose
    Unavailable,        // the keys have never been loaded: the token cannot be judged yet
  };
  Kind kind = Kind::Invalid;
  model::CallerRef caller;  // Admitted and InsufficientScope; null otherwise
  // Words that never quote the token: "expired", "not yet valid", "wrong
  // issuer", "wrong audience", "unsupported algorithm", "unknown key", "bad
  // signature", "malformed token", "insufficient scope", ...
  std::string reason;
};

// Safe for concurrent use by any number of threads.
class TokenVerifier {
 public:
  static std::shared_ptr<TokenVerifier> create(VerifierOptions opts, Fetch fetch, LogFn log,
                                               Clock clock = nullptr);  // null: the system clock
  ~TokenVerifier();
  TokenVerifier(const TokenVerifier&) = delete;
  TokenVerifier& operator=(const TokenVerifier&) = delete;

  // Starts finding the issuer's metadata and loading its keys, in the
  // background, retrying with backoff until they are in. Returns at once.
  void start();

  // True once keys have been loaded; stays true (keys are kept when a later
  // refetch fails).
  bool ready() const;

  // Judges a compact JWS (the bearer token's text). `done` is called exactly
  // once: before verify returns in the common case, or from another thread
  // when the token names a key not yet known and the JWKS is being fetched
  // again.
  void verify(std::string_view token, std::function<void(Verdict)> done);

  // Signature checks done so far: a token answered from the cache adds none.
  uint64_t signatureChecks() const;

 private:
  struct Impl;
  explicit TokenVerifier(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  std::thread loader_;  // from start() until the keys are first loaded
};

}  // namespace kestrova::auth
