// The official MCP TypeScript client with its client-credentials provider
// against the real binary and a real authorization server: from the MCP URL
// alone it finds its way to a token (tests/interop/oauth_client_check.mjs
// checks each step), in both revisions.

#include <sys/wait.h>

#include <cstdlib>

#include "interop/oauth_fixture.hpp"

namespace kestrova::testing {
namespace {

class OAuthClient : public OAuthProcess {};

TEST_F(OAuthClient, TheTypeScriptClientConnectsFromTheUrlAlone) {
  const auto& deps = deps_;
  const std::filesystem::path out = work_ / "client.txt", given = work_ / "client-tokens.txt";
  const std::string cmd =
      base::cat("timeout 60 '", (*deps / "node_modules" / ".bin" / "node").string(), "' '",
                KESTROVA_SOURCE_DIR, "/tests/interop/oauth_client_check.mjs' '", deps->string(), "' '", url_,
                "' '", provider_->issuer(), "' '", given.string(), "' >'", out.string(), "' 2>&1");
  const int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << slurp(out);
  EXPECT_NE(slurp(out).find("ok stateless: no later request is refused"), std::string::npos) << slurp(out);
  // Its tokens, one a revision, must stay out of the server's records too.
  std::istringstream tokens(slurp(given));
  size_t handedOut = 0;
  for (std::string t; std::getline(tokens, t);)
    if (!t.empty()) {
      remember(t);
      ++handedOut;
    }
  EXPECT_GE(handedOut, 2u) << "the client was not given a token in each revision";
}

}  // namespace
}  // namespace kestrova::testing
