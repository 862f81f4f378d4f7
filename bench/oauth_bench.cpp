// What checking access tokens costs a team's server: HTTP "tools/call" of
// the block catalog (~45 kB) with 8 keep-alive clients, each on a session of
// its own, behind the shared bearer token and behind JWT access tokens
// (each client its own RS256 token, sent with every call, as clients reuse
// theirs until it expires), in alternating runs of one build. The token
// verifier's keys come from memory, so no authorization server's latency is
// in the figure; the call log is on in both, as in production.
// Run: build/bench/oauth_bench [seconds-per-run] [rounds] [shared|jwt]
// (the third argument runs one side alone, for a profiler)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/auth/test_keys.hpp"
#include "app/call_log.hpp"
#include "app/callers.hpp"
#include "app/oauth.hpp"
#include "auth/token_verifier.hpp"
#include "base/log.hpp"
#include "http_load.hpp"
#include "mcp/http/server.hpp"
#include "ov/orvalis_provider.hpp"

namespace {

using namespace kestrova;
using namespace kestrova::bench::httpload;

constexpr std::string_view issuer = "http://127.0.0.1:1";
constexpr std::string_view audience = "http://127.0.0.1/mcp";
constexpr std::string_view sharedToken = "s3cret-bench-token";

// The issuer's metadata and keys, answered from memory.
auth::Fetch inMemoryIssuer() {
  return [](std::string url, auth::FetchDone done) {
    if (url.ends_with("/jwks"))
      return done(auth::test::jwks({auth::test::TestKey::rsa().jwk("k1", "RS256")}));
    if (url.find("/.well-known/") != std::string::npos)
      return done(base::cat(R"({"issuer":")", issuer, R"(","jwks_uri":")", issuer, R"(/jwks"})"));
    done(base::unexpected(std::string("status 404")));
  };
}

std::string tokenFor(int client) {
  const long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return auth::test::signedToken(
      R"({"alg":"RS256","kid":"k1","typ":"at+jwt"})",
      base::cat(R"({"iss":")", issuer, R"(","aud":")", audience, R"(","sub":"analyst)", client,
                R"(","groups":["sales"],"iat":)", now, R"(,"exp":)", now + 3600, "}"),
      auth::test::TestKey::rsa(), "RS256");
}

// A server like the program's, serving HTTP on a free port until dropped.
class InProcess {
 public:
  InProcess(const model::Provider& provider, bool oauth) {
    mcp::ServerOptions so{"", app::logHandler(), 1000, {std::make_shared<app::CallLog>()}};
    so.caller = app::httpCaller(!oauth);
    server_ = std::make_unique<mcp::Server>(mcp::Implementation{"kestrova-mcp", "bench"}, std::move(so));
    if (!server_->addProvider(provider)) std::exit(1);
    mcp::http::ServeOptions opts;
    opts.stop = stop_.get_token();
    if (oauth) {
      auth::VerifierOptions vo;
      vo.issuer = issuer;
      vo.audience = audience;
      verifier_ = auth::TokenVerifier::create(std::move(vo), inMemoryIssuer(), [](std::string_view line) {
        std::fprintf(stderr, "verifier: %.*s\n", int(line.size()), line.data());
      });
      verifier_->start();
      for (int i = 0; i < 1000 && !verifier_->ready(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!verifier_->ready()) std::exit(3);
      opts.access.authenticator = std::make_shared<app::BearerAuthenticator>(
          [v = verifier_](std::string_view token, std::function<void(auth::Verdict)> done) {
            v->verify(token, std::move(done));
          });
    } else {
      opts.access.token = sharedToken;
    }
    std::promise<uint16_t> port;
    opts.onListening = [&port](uint16_t p) { port.set_value(p); };
    thread_ = std::thread([this, opts = std::move(opts)]() mutable {
      if (!mcp::http::serve(*server_, "127.0.0.1:0", std::move(opts))) std::exit(2);
    });
    port_ = port.get_future().get();
  }
  ~InProcess() {
    stop_.request_stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::shared_ptr<auth::TokenVerifier> verifier_;
  std::unique_ptr<mcp::Server> server_;
  std::stop_source stop_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// `request` with an Authorization header after its request line.
std::string withToken(std::string request, std::string_view token) {
  const size_t line = request.find("\r\n") + 2;
  return request.insert(line, base::cat("Authorization: Bearer ", token, "\r\n"));
}

std::string sessionWith(Blocking& c, std::string_view token) {
  std::string r = c.roundTrip(withToken(post(initializeBody), token));
  auto p = r.find("Mcp-Session-Id: ");
  if (p == std::string::npos) {
    std::fprintf(stderr, "no session: %s\n", r.substr(0, 300).c_str());
    std::exit(1);
  }
  std::string id = r.substr(p + 16, 26);
  c.roundTrip(withToken(post(initializedBody, id), token));
  return id;
}

Load throughput(const model::Provider& provider, bool oauth, double seconds) {
  InProcess s(provider, oauth);
  std::vector<std::string> requests;
  for (int i = 0; i < 8; ++i) {
    const std::string token = oauth ? tokenFor(i) : std::string(sharedToken);
    Blocking c(s.port());
    requests.push_back(withToken(post(callBody(), sessionWith(c, token)), token));
  }
  return drive(s.port(), requests, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::string only = argc > 3 ? argv[3] : "";
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  base::processlog::setDestination(devnull);
  app::initStdioSessionID();
  // The catalog tool never asks the server at this address.
  ov::OrvalisProvider provider(ov::Orvalis("http://127.0.0.1:9", ""));

  std::vector<double> shared, jwt;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      const bool oauth = (side + r) % 2 == 1;
      if (!only.empty() && only != (oauth ? "jwt" : "shared")) continue;
      Load l = throughput(provider, oauth, seconds);
      report(oauth ? "tools/call, JWT access tokens" : "tools/call, shared bearer token", 8, l);
      (oauth ? jwt : shared).push_back(l.perSecond);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  if (shared.empty() || jwt.empty()) return 0;
  const double mShared = median(shared), mJwt = median(jwt);
  std::printf("median of %d runs: %.0f req/s with the shared token, %.0f req/s with JWTs: ratio %.3f\n",
              rounds, mShared, mJwt, mJwt / mShared);
  base::processlog::setDestination(-1);
  ::close(devnull);
  return 0;
}
