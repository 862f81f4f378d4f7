// Bearer tokens over the real binary, against a real authorization server:
// every bad one is answered 401 (or 403 for a missing scope) with the
// challenge that tells a client what to do, and nothing is served for it; a
// key rotation at the authorization server is followed without a restart,
// with at most one JWKS fetch however many unknown keys come.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "interop/oauth_fixture.hpp"

namespace kestrova::testing {
namespace {

std::string b64url(std::string_view in) {
  std::string s = base::encodeBase64(in);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}
std::string unb64url(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  return base::decodeBase64(s).value_or("");
}

struct Jws {
  std::string header, payload, signature;  // as sent (base64url)
  static Jws of(const std::string& token) {
    const size_t a = token.find('.'), b = token.rfind('.');
    return {token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1)};
  }
  std::string text() const { return header + "." + payload + "." + signature; }
  std::string decodedHeader() const { return unb64url(header); }
};

std::string hs256(const std::string& secret, const std::string& input) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return b64url(std::string(reinterpret_cast<char*>(mac), len));
}

// A stateless tools/call of a report, which a valid token has served and
// answered from the fake Orvalis.
const std::string reportCall =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"ov_realtime","arguments":{"queues":["300"],)"
    R"("blocks":["RealTimeDO.RTAgentsLoggedIn"]},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
const support::Headers reportHeaders = {
    {"Mcp-Method", "tools/call"}, {"Mcp-Name", "ov_realtime"}, {"MCP-Protocol-Version", "2026-07-28"}};

class OAuthTokens : public OAuthProcess {
 protected:
  std::string metadataUrl() const {
    return base::cat("http://127.0.0.1:", port_, "/.well-known/oauth-protected-resource/mcp");
  }
  std::string noTokenChallenge() const {
    return base::cat(R"(Bearer resource_metadata=")", metadataUrl(), R"(", scope="mcp:tools")");
  }
  std::string invalidChallenge() const {
    return base::cat(R"(Bearer error="invalid_token", resource_metadata=")", metadataUrl(),
                     R"(", scope="mcp:tools")");
  }
  support::Response report(const std::string& token, const std::string& target = "/mcp") {
    support::Client c(port_);
    support::Headers h = reportHeaders;
    if (!token.empty()) h.push_back({"Authorization", "Bearer " + token});
    return c.send("POST", reportCall, {}, h, target);
  }
};

TEST_F(OAuthTokens, EveryBadTokenIsRefusedWithItsChallengeAndServesNothing) {
  const std::string good = token({.user = "alice"});
  const Jws real = Jws::of(good);
  const std::string kid = [&] {
    auto h = json::parse(real.decodedHeader());
    const json::Value* k = h ? h->find("kid") : nullptr;
    return k ? k->text : std::string();
  }();
  ASSERT_FALSE(kid.empty()) << real.decodedHeader();
  auto withHeader = [&](const std::string& header, const std::string& signature) {
    return Jws{b64url(header), real.payload, signature};
  };

  // The control: the same request with the real token is served, from
  // Orvalis.
  {
    support::Response r = report(good);
    ASSERT_EQ(r.status, 200u) << r.body;
    ToolAnswer a = toolAnswer(rpcAnswer(r));
    EXPECT_TRUE(a.ok && !a.isError) << r.body;
    EXPECT_NE(a.text.find("RTAgentsLoggedIn"), std::string::npos) << a.text;
  }
  const size_t servedByOrvalis = fake_->requestCount();
  ASSERT_GT(servedByOrvalis, 0u);

  Jws flipped = real;
  std::string sig = unb64url(real.signature);
  sig[sig.size() / 2] ^= 0x01;
  flipped.signature = b64url(sig);
  Jws none = withHeader(R"({"alg":"none","typ":"at+jwt","kid":")" + kid + "\"}", "");
  Jws hmac = withHeader(R"({"alg":"HS256","typ":"at+jwt","kid":")" + kid + "\"}", "");
  hmac.signature = hs256(provider_->signingKeyPem(), hmac.header + "." + hmac.payload);
  ASSERT_NE(provider_->signingKeyPem().find("BEGIN PUBLIC KEY"), std::string::npos);
  Jws unknownKid = withHeader(R"({"alg":"RS256","typ":"at+jwt","kid":"no-such-key"})", real.signature);

  // Each is refused for its own fault, as the audit record says: a forgery
  // turned away for another reason would not show that its check works.
  struct Case {
    const char* name;
    std::string token;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"expired", token({.user = "alice", .ttlSeconds = 2, .issuedAtOffsetSeconds = -600}), "expired"},
      {"not yet valid", token({.user = "alice", .issuedAtOffsetSeconds = 600}), "not yet valid"},
      {"wrong issuer", token({.user = "alice", .fromStranger = true}), "wrong issuer"},
      {"wrong audience", token({.user = "alice", .resource = "http://127.0.0.1:1/elsewhere"}),
       "wrong audience"},
      {"alg none", remember(none.text()), "unsupported algorithm"},
      {"HS256 with the public key as secret", remember(hmac.text()), "unsupported algorithm"},
      {"a flipped signature byte", remember(flipped.text()), "bad signature"},
      {"an unknown kid", remember(unknownKid.text()), "unknown key"},
      {"malformed base64", remember(real.header + "." + real.payload + "*." + real.signature),
       "malformed token"},
      {"two parts", remember(real.header + "." + real.payload), "malformed token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.token.empty());
    const size_t recorded = auditLines(R"("refused")", 0).size();
    support::Response r = report(c.token);
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.header("WWW-Authenticate"), invalidChallenge());
    EXPECT_EQ(r.body.find("jsonrpc"), std::string::npos) << r.body;
    const auto refused = auditLines(R"("refused")", recorded + 1);
    ASSERT_EQ(refused.size(), recorded + 1);
    EXPECT_NE(refused.back().find(base::cat(R"("detail":")", c.why, '"')), std::string::npos)
        << refused.back();
  }

  // A token in the query string is not read: the request has none.
  {
    support::Response r = report("", "/mcp?access_token=" + good);
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.header("WWW-Authenticate"), noTokenChallenge());
  }
  // Two Authorization fields, even both good, are one too many.
  {
    const int fd = support::connectTo(port_);
    ASSERT_GE(fd, 0);
    const std::string head =
        base::cat("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:", port_,
                  "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
                  "Mcp-Method: tools/call\r\nMcp-Name: ov_realtime\r\nMCP-Protocol-Version: 2026-07-28\r\n"
                  "Authorization: Bearer ",
                  good, "\r\nAuthorization: Bearer ", good,
                  "\r\nConnection: close\r\nContent-Length: ", reportCall.size(), "\r\n\r\n", reportCall);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    const auto answer = support::readToClose(fd, std::chrono::seconds(5));
    ::close(fd);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("HTTP/1.1 401 ", 0), 0u) << *answer;
    EXPECT_NE(answer->find("WWW-Authenticate: " + invalidChallenge() + "\r\n"), std::string::npos) << *answer;
    EXPECT_EQ(answer->find("jsonrpc"), std::string::npos) << *answer;
  }
  // A good token short of the required scope.
  {
    support::Response r = report(token({.user = "alice", .scope = "mcp:admin"}));
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.header("WWW-Authenticate"),
              base::cat(R"(Bearer error="insufficient_scope", scope="mcp:tools", resource_metadata=")",
                        metadataUrl(), "\""));
    EXPECT_EQ(r.body.find("jsonrpc"), std::string::npos) << r.body;
  }
  EXPECT_EQ(fake_->requestCount(), servedByOrvalis) << "a refused request reached Orvalis";
}

TEST_F(OAuthTokens, AKeyRotationIsFollowedWithOneJwksFetch) {
  const std::string before = token({.user = "bob"});
  ASSERT_EQ(report(before).status, 200u);
  const size_t fetched = provider_->jwksRequests();
  ASSERT_GE(fetched, 1u);

  ASSERT_TRUE(provider_->rotate());
  const std::string after = token({.user = "bob"});
  const std::string header = Jws::of(after).decodedHeader();
  ASSERT_NE(header.find(R"("alg":"ES256")"), std::string::npos) << header;
  ASSERT_NE(Jws::of(after).header, Jws::of(before).header);

  // The new key is fetched once, and the old one still counts.
  support::Response r = report(after);
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(provider_->jwksRequests(), fetched + 1);
  EXPECT_EQ(report(before).status, 200u);

  // Unknown keys keep coming: refused, and no further fetch.
  const Jws signedNow = Jws::of(after);
  for (int i = 0; i < 5; ++i) {
    Jws t = signedNow;
    t.header = b64url(base::cat(R"({"alg":"ES256","typ":"at+jwt","kid":"unknown-)", i, "\"}"));
    support::Response refused = report(remember(t.text()));
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.header("WWW-Authenticate"), invalidChallenge());
  }
  EXPECT_EQ(provider_->jwksRequests(), fetched + 1);
  EXPECT_EQ(report(after).status, 200u);
}

}  // namespace
}  // namespace kestrova::testing
