#pragma once

// The HTTP transport's authenticator over the access-token verifier: it
// takes the bearer token out of the Authorization header and turns the
// verifier's verdict into the transport's. The token is only ever handed to
// the verifier: it is never logged nor put in a reason.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "auth/token_verifier.hpp"
#include "mcp/http/authenticator.hpp"

namespace kestrova::app {

// The token of "Bearer <token>" (the scheme in any case, blanks around the
// token allowed); nullopt for another scheme. An empty token, or one with a
// blank inside, comes back as it is, for the verifier to refuse.
std::optional<std::string_view> bearerCredential(std::string_view authorization);

class BearerAuthenticator : public mcp::http::Authenticator {
 public:
  // auth::TokenVerifier::verify, or a test's.
  using Verify = std::function<void(std::string_view token, std::function<void(auth::Verdict)> done)>;
  explicit BearerAuthenticator(Verify verify) : verify_(std::move(verify)) {}

  void check(const std::vector<std::string_view>& authorization,
             std::function<void(mcp::http::AuthVerdict)> done) override;

 private:
  const Verify verify_;
};

mcp::http::AuthVerdict transportVerdict(auth::Verdict v);

}  // namespace kestrova::app
