/*
 * Judges signed tokens against a key set fetched in the background. A loader thread tries the
 * issuer's metadata, then the JWK Set, with growing waits until a first set is installed, and then
 * ends. A check asks the cache first; on a miss it parses the token, picks candidate keys,
 * verifies the signature and then the claims. Cacheable outcomes are stored under the key
 * generation read together with the keys. A token naming an unknown key id can wait for a shared
 * refetch and is then judged once more. One mutex guards the keys and refetch state; verdict
 * callbacks run outside it.
 */
#include "auth/token_verifier.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "auth/claims.hpp"
#include "auth/discovery.hpp"
#include "auth/jwk.hpp"
#include "auth/jws.hpp"
#include "auth/token_cache.hpp"
#include "base/url.hpp"
#include "json/value.hpp"

namespace kestrova::auth {
namespace {

// Far above any access token an authorization server issues, and the most a
// token may hold of the cache.
constexpr size_t kMaxTokenBytes = 16 << 10;
constexpr size_t kCacheBytes = size_t{32} << 20;

Verdict invalid(std::string reason) { return Verdict{Verdict::Kind::Invalid, nullptr, std::move(reason)}; }

// A header without typ is accepted; one whose typ is not a string is refused.
bool acceptedType(const json::Value& header) {
  const json::Value* typ = header.find("typ");
  if (!typ) return true;
  if (!typ->isString()) return false;
  for (std::string_view t : {"JWT", "at+jwt", "application/at+jwt"}) {
    if (json::equalFold(typ->text, t)) return true;
  }
  return false;
}

// 2000 ms reads "2s", while 1500 ms stays "1500ms", so no fraction is lost.
std::string seconds(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::string keyCount(const KeySet& set) {
  std::string s = std::to_string(set.keys.size()) + (set.keys.size() == 1 ? " key" : " keys");
  if (!set.skipped.empty()) {
    s += " (left out: ";
    for (size_t i = 0; i < set.skipped.size(); ++i) {
      if (i) s += ", ";
      s += set.skipped[i];
    }
    s += ")";
  }
  return s;
}

}  // namespace

// Shared ownership lets the loader thread and a refetch under way outlive the TokenVerifier that
// started them.
struct TokenVerifier::Impl : std::enable_shared_from_this<Impl> {
  Impl(VerifierOptions o, Fetch f, LogFn l, Clock c)
      : opts(std::move(o)),
        fetch(std::move(f)),
        log(std::move(l)),
        clock(c ? std::move(c) : Clock([] { return std::chrono::system_clock::now(); })),
        cache(opts.cacheEntries, kCacheBytes) {}

  // Must stay declared before cache, whose initializer reads opts.cacheEntries.
  const VerifierOptions opts;
  const Fetch fetch;
  const LogFn log;
  const Clock clock;
  TokenCache cache;
  std::atomic<uint64_t> signatureChecks{0};
  std::atomic<bool> ready{false};
  // Bumped whenever the key set changes; what cache entries are tied to.
  std::atomic<uint64_t> generation{0};

  // Guards the key set, its URI and body, the refetch state, the two flags below and the result
  // slot of fetchAndWait. generation is also bumped under it, so keys and generation read together
  // belong together.
  mutable std::mutex mu;
  std::condition_variable cv;  // the loader's waits
  bool started = false;
  bool stopping = false;
  std::shared_ptr<const KeySet> keys;  // null until first loaded
  std::string jwksUri;
  std::string jwksBody;  // as last loaded: a refetch that brings the same keys changes nothing
  bool refetching = false;
  std::optional<TimePoint> lastRefetch;
  std::vector<std::function<void()>> waiters;  // tokens waiting for the refetch

  void say(const std::string& line) const {
    if (log) log(line);
  }

  // ---- loading -----------------------------------------------------------

  // One GET on the loader's thread; nullopt when the verifier is stopping.
  std::optional<base::Expected<std::string, std::string>> fetchAndWait(const std::string& url) {
    struct Slot {
      std::optional<base::Expected<std::string, std::string>> result;
    };
    // Shared with the callback, which may still run after a stop has made this call return.
    auto slot = std::make_shared<Slot>();
    std::weak_ptr<Impl> weak = weak_from_this();
    // Called without mu, because the answer may come before fetch returns and the callback locks
    // mu itself. The wait below tests its condition before sleeping, so such an early answer is
    // not missed.
    fetch(url, [weak, slot](base::Expected<std::string, std::string> r) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mu);
      slot->result = std::move(r);
      self->cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping || slot->result.has_value(); });
    if (stopping) return std::nullopt;
    return std::move(slot->result);
  }

  struct Loaded {
    std::string uri, body;
    KeySet keys;
  };

  // Metadata, then the JWK Set it names. nullopt when stopping.
  std::optional<base::Expected<Loaded, std::string>> loadOnce() {
    std::string why;
    std::string uri;
    for (const std::string& url : metadataUrls(opts.issuer)) {
      // A URL that fails this check ends the whole attempt, whereas a failed fetch or unusable
      // metadata only moves on to the next URL, its error added to `why`.
      if (auto ok = checkFetchable(url, opts.issuer); !ok) {
        return base::unexpected("issuer " + base::redactUrl(opts.issuer) + ": " + ok.error());
      }
      auto body = fetchAndWait(url);
      if (!body) return std::nullopt;
      auto found = *body ? jwksUriOf(body->value(), opts.issuer) : base::unexpected(body->error());
      if (found) {
        uri = std::move(*found);
        break;
      }
      if (!why.empty()) why += "; ";
      why += base::redactUrl(url) + ": " + found.error();
    }
    if (uri.empty()) return base::unexpected("no metadata: " + why);
    if (auto ok = checkFetchable(uri, opts.issuer); !ok) {
      return base::unexpected("jwks_uri " + base::redactUrl(uri) + ": " + ok.error());
    }
    auto body = fetchAndWait(uri);
    if (!body) return std::nullopt;
    if (!*body) return base::unexpected(base::redactUrl(uri) + ": " + body->error());
    auto set = parseJwks(body->value());
    if (!set) return base::unexpected(base::redactUrl(uri) + ": " + set.error());
    // An empty set counts as a failure, so the loader tries again and an installed set has at
    // least one key.
    if (set->keys.empty())
      return base::unexpected(base::redactUrl(uri) + ": no usable key: " + keyCount(*set));
    return Loaded{std::move(uri), std::move(body->value()), std::move(*set)};
  }

  void install(Loaded l) {
    std::lock_guard lock(mu);
    jwksUri = std::move(l.uri);
    jwksBody = std::move(l.body);
    keys = std::make_shared<const KeySet>(std::move(l.keys));
    generation.fetch_add(1);
    ready.store(true);
  }

  void loaderLoop() {
    auto wait = opts.retryFirst;
    for (;;) {
      auto r = loadOnce();
      if (!r) return;
      if (*r) {
        // Built before install, which moves the keys and the URI out of the result.
        std::string line =
            "OAuth keys: loaded " + keyCount(r->value().keys) + " from " + base::redactUrl(r->value().uri);
        install(std::move(r->value()));
        say(line);
        return;
      }
      say("OAuth keys: cannot load them for issuer " + base::redactUrl(opts.issuer) + ": " + r->error() +
          "; next attempt in " + seconds(wait));
      std::unique_lock lock(mu);
      // Returns true as soon as the destructor sets stopping, so a long wait does not hold up
      // shutdown.
      if (cv.wait_for(lock, wait, [&] { return stopping; })) return;
      // With the default options the waits run 1, 2, 4, 8, 16, then 30 seconds. The inner max
      // keeps a retryMax below retryFirst from shortening the first wait.
      wait = std::min(wait * 2, std::max(opts.retryMax, opts.retryFirst));
    }
  }

  // ---- refetch on an unknown key -----------------------------------------

  // Queues `retry` behind a JWKS refetch, starting one unless one ran within
  // the interval. False when no refetch is due: the key is unknown for now.
  bool awaitRefetch(std::function<void()> retry) {
    std::string uri;
    {
      std::lock_guard lock(mu);
      // While a refetch runs, later callers only join its waiters; the interval limits starting
      // one, not joining one.
      if (!refetching) {
        const TimePoint now = clock();
        // Counted from the start of the last refetch, failed or not: with 30 seconds, one started
        // at 100 s bars another at 129 s and allows it at 130 s.
        if (jwksUri.empty() || (lastRefetch && now - *lastRefetch < opts.refetchInterval)) return false;
        refetching = true;
        lastRefetch = now;
        uri = jwksUri;
      }
      // Queued before fetch is called, so an answer arriving inside that call already finds this
      // retry.
      waiters.push_back(std::move(retry));
    }
    // Set only for the caller that started the refetch, so a single request goes out for the whole
    // batch.
    if (!uri.empty()) {
      // Held strongly: the tokens waiting for it must be answered.
      fetch(uri, [self = shared_from_this(), uri](base::Expected<std::string, std::string> r) {
        self->refetched(uri, std::move(r));
      });
    }
    return true;
  }

  void refetched(const std::string& uri, base::Expected<std::string, std::string> r) {
    std::optional<std::string> line;
    base::Expected<KeySet, std::string> set = r ? parseJwks(r.value()) : base::unexpected(r.error());
    if (set && set->keys.empty()) set = base::unexpected("no usable key: " + keyCount(*set));
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (!set) {
        // keys is not null here: a refetch needs a jwksUri, and install sets both under one lock.
        line = "OAuth keys: refetch from " + base::redactUrl(uri) + " failed: " + set.error() + "; keeping " +
               keyCount(*keys);
      } else if (r.value() != jwksBody) {
        line = "OAuth keys: refetched " + keyCount(*set) + " from " + base::redactUrl(uri);
        // Reached only when the body differs. An identical body leaves the generation alone, and
        // with it the cached verdicts.
        jwksBody = std::move(r.value());
        keys = std::make_shared<const KeySet>(std::move(*set));
        generation.fetch_add(1);
      }
      refetching = false;
      // Taken under the same lock that clears refetching, so no waiter can be queued behind a
      // refetch that has already finished.
      run.swap(waiters);
    }
    if (line) say(*line);
    // Run unlocked, since each retry enters judge, which locks mu again. They run after a failed
    // refetch too, so that every waiting token gets its answer.
    for (auto& f : run) f();
  }

  // ---- judging -------------------------------------------------------------

  void verify(std::string_view token, std::function<void(Verdict)> done) {
    // Tested before the cache, so an oversized token is neither hashed nor stored.
    if (token.size() > kMaxTokenBytes) return done(invalid("token too large"));
    if (auto hit = cache.find(token, clock(), generation.load(std::memory_order_acquire))) {
      return done(std::move(*hit));
    }
    judge(token, std::move(done), true);
  }

  void keep(std::string_view token, const Verdict& v, std::optional<TimePoint> expires, uint64_t gen) {
    cache.insert(token, TokenCache::Entry{v, expires, gen});
  }

  void judge(std::string_view token, std::function<void(Verdict)> done, bool mayRefetch) {
    std::shared_ptr<const KeySet> set;
    uint64_t gen;
    {
      // The shared pointer keeps this set alive while a refetch may replace it. A verdict reached
      // with the old set is stored under the old generation and so misses afterwards.
      std::lock_guard lock(mu);
      set = keys;
      gen = generation.load();
    }
    // Stores the refusal without an expiry, so it holds until the generation changes or the entry
    // is evicted. Meant for reasons that waiting alone cannot change.
    auto refuse = [&](std::string reason) {
      Verdict v = invalid(std::move(reason));
      keep(token, v, std::nullopt, gen);
      done(std::move(v));
    };

    auto jws = parseCompact(token);
    if (!jws) return refuse("malformed token");
    if (!acceptedType(jws->header)) return refuse("wrong token type");
    // No header extension is understood, so one marked critical cannot be honoured.
    if (jws->header.find("crit")) return refuse("unsupported header");
    const json::Value* algName = jws->header.find("alg");
    auto alg = algName && algName->isString() ? algFromName(algName->text) : std::nullopt;
    if (!alg) return refuse("unsupported algorithm");
    if (jws->signature.empty()) return refuse("bad signature");
    // Checked before the key lookup, so a token from another issuer cannot set off a refetch.
    if (auto bad = checkIssuer(jws->claims, opts)) return refuse(std::move(*bad));
    // Not cached, as the same token can be judged once the keys are in.
    if (!set) return done(Verdict{Verdict::Kind::Unavailable, nullptr, "keys not loaded"});

    const json::Value* kid = jws->header.find("kid");
    if (kid && !kid->isString()) return refuse("malformed token");
    std::vector<const Jwk*> candidates;
    if (kid) {
      candidates = set->withKid(kid->text);
    } else {
      for (const Jwk& k : set->keys) candidates.push_back(&k);
    }
    // A key that states no alg fits every algorithm of its type; an RSA key stating PS256 is
    // dropped for an RS256 token.
    std::erase_if(candidates, [&](const Jwk* k) {
      return k->type != keyTypeFor(*alg) || (!k->alg.empty() && k->alg != auth::algName(*alg));
    });
    if (candidates.empty()) {
      // Only a kid absent from the set leads to a refetch. A kid that is present but was filtered
      // out above is a mismatch and is refused.
      if (kid && set->withKid(kid->text).empty()) {
        // Maybe a key the issuer has just rotated in.
        if (mayRefetch && awaitRefetch([self = shared_from_this(), t = std::string(token), done]() mutable {
              self->judge(t, std::move(done), false);
            })) {
          return;
        }
        // Not cached: a stored refusal would keep this token from prompting a later refetch.
        return done(invalid("unknown key"));
      }
      return refuse(kid ? "algorithm does not match key" : "unknown key");
    }

    bool good = false;
    // Without a kid several keys may fit, and each one tried adds to the counter: if the third
    // verifies, it grows by 3.
    for (const Jwk* k : candidates) {
      signatureChecks.fetch_add(1, std::memory_order_relaxed);
      if (verifySignature(*alg, *k, jws->signingInput, jws->signature)) {
        good = true;
        break;
      }
    }
    if (!good) return refuse("bad signature");

    ClaimsOutcome o = checkClaims(jws->claims, opts, clock());
    // A transient outcome is left out of the cache, so the next check evaluates the claims again.
    if (!o.transient) keep(token, o.verdict, o.expires, gen);
    done(std::move(o.verdict));
  }
};

std::shared_ptr<TokenVerifier> TokenVerifier::create(VerifierOptions opts, Fetch fetch, LogFn log,
                                                     Clock clock) {
  if (!fetch) {
    // With no fetch supplied, each load attempt fails with this text and the loader keeps
    // retrying.
    fetch = [](std::string, FetchDone done) { done(base::unexpected(std::string("no way to fetch keys"))); };
  }
  auto impl = std::make_shared<Impl>(std::move(opts), std::move(fetch), std::move(log), std::move(clock));
  // The constructor is private, so make_shared could not reach it.
  return std::shared_ptr<TokenVerifier>(new TokenVerifier(std::move(impl)));
}

TokenVerifier::TokenVerifier(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TokenVerifier::~TokenVerifier() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under mu, so a loader between testing its condition and going to sleep cannot miss the
    // notification.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (loader_.joinable()) {
    // A `done` that drops the last reference on the loader's own thread
    // cannot wait for that thread; it ends by itself once it sees `stopping`.
    if (loader_.get_id() == std::this_thread::get_id()) {
      loader_.detach();
    } else {
      loader_.join();
    }
  }
}

void TokenVerifier::start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->started) return;
  impl_->started = true;
  // Captures impl rather than this, so a detached loader still has valid state.
  loader_ = std::thread([impl = impl_] { impl->loaderLoop(); });
}

bool TokenVerifier::ready() const { return impl_->ready.load(); }

void TokenVerifier::verify(std::string_view token, std::function<void(Verdict)> done) {
  impl_->verify(token, std::move(done));
}

uint64_t TokenVerifier::signatureChecks() const { return impl_->signatureChecks.load(); }

}  // namespace kestrova::auth
