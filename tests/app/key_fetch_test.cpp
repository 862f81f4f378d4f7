/*
 * Checks how signing keys are fetched, over real HTTP clients and fake servers on loopback. The
 * tests go from the bounds alone, through single fetches that succeed, fail, hang or grow too
 * large, and a redirect from https to http, to a token verifier that loads its keys through the
 * same fetch function. A fetch reports through a callback, so the tests either wait for its one
 * answer or, with the verifier, for a log line.
 */
#include "app/key_fetch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "support/fake_orvalis.hpp"
#include "support/test_pki.hpp"
#include "support/wait_on.hpp"

namespace kestrova::app {
namespace {

using Answer = base::Expected<std::string, std::string>;

// The 0.3 s total is set before keyFetchOptions and has to survive it: with no total set the bound
// would be 30 s, and the hanging fetch below would miss its 3 s mark.
ov::HttpClientOptions quick() {
  ov::HttpClientOptions orvalis;
  orvalis.totalTimeout = std::chrono::duration<double>(0.3);
  return keyFetchOptions(orvalis);
}

testing::FakeResponse answer(std::string body, int status = 200) {
  testing::FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(KeyFetch, BoundsComeFromTheOrvalisClientsButTighter) {
  ov::HttpClientOptions orvalis;  // the defaults: 10 s connect, 300 s stall, no total bound
  auto o = keyFetchOptions(orvalis);
  EXPECT_EQ(o.connectTimeout.count(), 10);
  // The stall bound comes down from 300 s to 30 s and the missing total becomes 30 s, while the
  // connect bound of 10 s stays as it was.
  EXPECT_EQ(o.stallTimeout.count(), 30);
  EXPECT_EQ(o.totalTimeout.count(), 30);
  EXPECT_EQ(o.maxBody, uint64_t{1} << 20);
  orvalis.tls.caFile = "/etc/orvalis-ca.pem";
  // The CA file configured for Orvalis is not carried over to key fetches.
  EXPECT_EQ(keyFetchOptions(orvalis).tls.caFile, "");
}

TEST(KeyFetch, GivesTheBodyOfA200AndAnErrorForAnythingElse) {
  testing::FakeOrvalis as;
  as.script("/jwks", answer(R"({"keys":[]})"));
  as.script("/missing", answer("no", 404));
  testing::FakeResponse hangs, huge;
  hangs.neverAnswer = true;
  // One byte more than the 1 MiB that maxBody allows, so the fetch has to fail on size although
  // the server does answer.
  huge.streamBytes = (uint64_t{1} << 20) + 1;
  as.script("/hangs", hangs);
  as.script("/huge", huge);
  auto fetch = keyFetch(ov::HttpClient::create(quick()));
  auto get = [&](const std::string& path) {
    return testing::waitOn<Answer>([&](auto then) { fetch(as.baseUrl() + path, then); });
  };
  Answer ok = get("/jwks");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, R"({"keys":[]})");
  Answer missing = get("/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "status 404");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(get("/hangs"));
  // Ten times the 0.3 s bound, which leaves room for a slow machine and still tells the bound from
  // the 30 s default.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(get("/huge"));
  EXPECT_EQ(as.requests().at(0).headers["accept"], "application/json");
}

// Keys asked for over https come over https: a redirect to http, where
// anyone on the way could answer, is not followed (an Orvalis exchange
// still follows it).
TEST(KeyFetch, AnHttpsFetchIsNotRedirectedToHttp) {
  const auto pkiDir =
      std::filesystem::temp_directory_path() / ("kestrova-keyfetch-pki-" + std::to_string(::getpid()));
  testing::TestPki pki(pkiDir);
  testing::FakeOrvalis plain;
  plain.script("/jwks", answer(R"({"keys":[]})"));
  testing::FakeOrvalis::Options tls;
  tls.tls = testing::TlsServerFiles{pki.serverCert, pki.serverKey, ""};
  testing::FakeOrvalis secure(tls);
  testing::FakeResponse away;
  away.redirectTo = plain.baseUrl() + "/jwks";
  secure.script("/jwks", away);
  ov::HttpClientOptions o = quick();
  // Set after quick(), because keyFetchOptions drops a CA file given to it. Without it the client
  // would not accept the test server's certificate, and the refusal expected in the first round
  // would prove nothing about redirects.
  o.tls.caFile = pki.caCert;
  for (bool stayOnTls : {true, false}) {
    o.redirectsStayOnTls = stayOnTls;
    auto fetch = keyFetch(ov::HttpClient::create(o));
    Answer a = testing::waitOn<Answer>([&](auto then) { fetch(secure.baseUrl() + "/jwks", then); });
    EXPECT_EQ(bool(a), !stayOnTls) << (a ? *a : a.error());
  }
  // The one request is from the round that may leave TLS; in the other the plain server was not
  // even asked, rather than its answer being thrown away.
  EXPECT_EQ(plain.requests().size(), 1u);
  EXPECT_TRUE(quick().redirectsStayOnTls);
  std::filesystem::remove_all(pkiDir);
}

// The verifier over the real client, against an authorization server on
// loopback that serves its metadata and keys over http.
TEST(KeyFetch, LoadsAnIssuersKeysOverLoopbackHttp) {
  testing::FakeOrvalis as;
  const std::string issuer = as.baseUrl();
  // The verifier is given only the issuer; the address of the keys comes from the jwks_uri in this
  // metadata.
  as.script("/.well-known/oauth-authorization-server",
            answer("{\"issuer\":\"" + issuer + "\",\"jwks_uri\":\"" + issuer + "/jwks\"}"));
  as.script("/jwks", answer(R"({"keys":[{"kty":"EC","crv":"P-256","kid":"k1",)"
                            R"("x":"sE4nfOFC1tp2XXLFK3_gpTbENyfS0eupp4PjQ5OFYxA",)"
                            R"("y":"WQkyNVe-VPyiegEN7T6YQNPIK6fDk4I9EPYaBpykrsw"}]})"));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  auth::VerifierOptions opts;
  opts.issuer = issuer;
  opts.audience = "https://mcp.example/mcp";
  auto verifier =
      auth::TokenVerifier::create(opts, keyFetch(ov::HttpClient::create(quick())), [&](std::string_view l) {
        std::lock_guard lock(mu);
        lines.emplace_back(l);
        cv.notify_all();
      });
  verifier->start();
  // Taken only after start(), as the log callback locks the same mutex. The predicate also covers
  // a line logged before the wait begins. Declared after the verifier, the lock is released before
  // the verifier is destroyed.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !lines.empty(); }));
  EXPECT_EQ(lines[0], "OAuth keys: loaded 1 key from " + issuer + "/jwks");
  EXPECT_TRUE(verifier->ready());
}

}  // namespace
}  // namespace kestrova::app
