// The transport's authenticator over the access-token verifier: what it
// hands the verifier, and how the verdicts come back.

#include "app/oauth.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kestrova;
using Kind = mcp::http::AuthVerdict::Kind;
using VK = auth::Verdict::Kind;

// Feeds lists of Authorization header values to BearerAuthenticator, with a lambda as its
// verifier. Some inputs must be settled without asking the verifier: no header or another scheme
// counts as no token, while a second header, or a token that is empty or in two words, counts as
// an invalid one. Otherwise the bare token goes to the verifier, and its verdict comes back in the
// transport's own kinds with the reason kept. An admission that names no caller must come back as
// an invalid token.
TEST(BearerAuthenticator, TokensAndVerdicts) {
  auto alice =
      std::make_shared<const model::Caller>(model::Caller{"alice", {"sales"}, model::AuthMethod::OAuth});
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::optional<auth::Verdict> verdict;  // what the verifier answers; nullopt: it is not asked
    std::string token;                     // what it is asked about
    Kind kind;
    std::string user;
    std::string reason;
  } cases[] = {
      {"no header", {}, std::nullopt, "", Kind::NoToken, "", "no bearer token"},
      {"another scheme", {"Basic YWxpY2U6eA=="}, std::nullopt, "", Kind::NoToken, "", "no bearer token"},
      {"a scheme that only starts like it",
       {"Bearerx abc"},
       std::nullopt,
       "",
       Kind::NoToken,
       "",
       "no bearer token"},
      {"no token after the scheme", {"Bearer"}, std::nullopt, "", Kind::InvalidToken, "", "malformed token"},
      {"blanks only", {"Bearer   "}, std::nullopt, "", Kind::InvalidToken, "", "malformed token"},
      {"two words", {"Bearer a b"}, std::nullopt, "", Kind::InvalidToken, "", "malformed token"},
      {"two headers",
       {"Bearer a", "Bearer b"},
       std::nullopt,
       "",
       Kind::InvalidToken,
       "",
       "more than one Authorization header"},
      {"admitted, the scheme in any case",
       {" bEaReR  tok.en.sig "},
       auth::Verdict{VK::Admitted, alice, {}},
       "tok.en.sig",
       Kind::Admitted,
       "alice",
       ""},
      {"invalid",
       {"Bearer t"},
       auth::Verdict{VK::Invalid, nullptr, "expired"},
       "t",
       Kind::InvalidToken,
       "",
       "expired"},
      {"short of a scope",
       {"Bearer t"},
       auth::Verdict{VK::InsufficientScope, alice, "insufficient scope"},
       "t",
       Kind::InsufficientScope,
       "alice",
       "insufficient scope"},
      {"keys not loaded",
       {"Bearer t"},
       auth::Verdict{VK::Unavailable, nullptr, "keys not loaded"},
       "t",
       Kind::Unavailable,
       "",
       "keys not loaded"},
      {"admitted without a caller",
       {"Bearer t"},
       auth::Verdict{VK::Admitted, nullptr, {}},
       "t",
       Kind::InvalidToken,
       "",
       "no caller"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    // This verifier calls done before it returns, so the answer is there once check() comes back.
    // It stores a copy of the token, since the view need not outlive the call.
    app::BearerAuthenticator a([&](std::string_view token, std::function<void(auth::Verdict)> done) {
      asked.emplace_back(token);
      done(*c.verdict);
    });
    // These views point into the case's own strings, which outlive the call to check().
    std::vector<std::string_view> values(c.values.begin(), c.values.end());
    std::optional<mcp::http::AuthVerdict> got;
    int answers = 0;
    a.check(values, [&](mcp::http::AuthVerdict v) {
      ++answers;
      got = std::move(v);
    });
    // One answer is due, no more and no fewer. Stopping here also protects the reads below, as
    // there is no verdict to look at when no answer came.
    ASSERT_EQ(answers, 1);
    // This compares the number of questions as well as their text: an empty list means the
    // verifier was left alone, and " bEaReR  tok.en.sig " must arrive as tok.en.sig.
    EXPECT_EQ(asked, c.verdict ? std::vector<std::string>{c.token} : std::vector<std::string>{});
    EXPECT_EQ(got->kind, c.kind);
    // A token short of a scope still names its caller, so alice is expected there as well; a null
    // caller reads as an empty name.
    EXPECT_EQ(got->caller ? got->caller->user : "", c.user);
    EXPECT_EQ(got->reason, c.reason);
  }
}

}  // namespace
