#pragma once

// A real OpenID Connect authorization server for process tests: the Node
// script tests/support/oidc/provider.mjs (oidc-provider, pinned with the
// other test-only Node packages in tests/interop/package-lock.json) run by
// the pinned Node on a loopback port, with its keys in a file of the test's
// scratch directory. Tokens come from its token endpoint, signed by it: a
// named user's (alice in group "sales", bob in "support") through a test-only
// grant, or the client-credentials client's.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrova::testing {

// Where scripts/interop_deps.sh installed the pinned Node packages (running
// it when needed), or nullopt with `why` set when they cannot be installed.
std::optional<std::filesystem::path> interopDeps(const std::filesystem::path& sourceDir, std::string& why);

struct TokenRequest {
  std::string user = {};            // "alice" or "bob"; empty: the client-credentials client
  std::string resource = {};        // the resource indicator: the token's audience
  std::string scope = "mcp:tools";  // space-separated
  int ttlSeconds = 0;               // 0: the provider's default (300 s)
  int issuedAtOffsetSeconds = 0;    // moves the issue time (and so the expiry) by this much
  bool fromStranger = false;        // from the second issuer, which shares the keys
};

class OidcProvider {
 public:
  struct Options {
    bool stranger = false;  // also run a second issuer with the same keys
  };
  // Starts the provider and waits until it listens; ok() says whether it did.
  OidcProvider(const std::filesystem::path& sourceDir, const std::filesystem::path& deps,
               const std::filesystem::path& workDir, Options opt);
  ~OidcProvider();
  OidcProvider(const OidcProvider&) = delete;
  OidcProvider& operator=(const OidcProvider&) = delete;

  bool ok() const { return pid_ > 0 && port_ != 0; }
  uint16_t port() const { return port_; }
  std::string issuer() const;
  std::string strangerIssuer() const;

  // Stops the provider and starts it again on the same port with a new
  // ES256 key first in its keystore: it signs with that one from now on,
  // and the old keys stay in its JWKS.
  bool rotate();

  // The access token the token endpoint answers, or nullopt with `error`
  // set (the endpoint's answer) when it refuses.
  std::optional<std::string> token(const TokenRequest& r, std::string* error = nullptr) const;

  // Requests for the JWKS the provider served, over every start.
  size_t jwksRequests() const;
  // The PEM (SPKI) of the public half of the signing key.
  std::string signingKeyPem() const;

 private:
  bool start(bool rotateKeys);
  void stop();

  std::filesystem::path script_, node_, deps_, work_, keys_;
  Options opt_;
  pid_t pid_ = -1;
  uint16_t port_ = 0, strangerPort_ = 0;
  int starts_ = 0;
};

}  // namespace kestrova::testing
