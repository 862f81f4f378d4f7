#pragma once

// The real binary in HTTP mode as a resource server of a real authorization
// server (tests/support/oidc_provider.*), with the fake Orvalis behind it, a
// queue policy (the "sales" group sees the Sales queues, bob the Support
// ones, anyone else Billing) and an audit file. Every token a test obtains
// or forges is remembered, with the Orvalis password: when the test ends,
// none may appear in the log, the standard error or the audit file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/http_server_process.hpp"
#include "base/strings.hpp"
#include "json/value.hpp"
#include "support/fake_orvalis.hpp"
#include "support/http_client.hpp"
#include "support/oidc_provider.hpp"

namespace kestrova::testing {

inline constexpr const char* kRevision = "2025-11-25";

inline std::string slurp(const std::filesystem::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

// The JSON-RPC message of an answer, whether sent as JSON or as an event
// stream.
inline json::Value rpcAnswer(const support::Response& r) {
  if (r.header("Content-Type").find("text/event-stream") != std::string::npos) {
    auto all = support::events(r.body);
    return all.empty() ? json::Value{} : support::parsed(all.back());
  }
  return support::parsed(r.body);
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// A tool result's text and whether it is an error.
struct ToolAnswer {
  bool isError = false;
  std::string text;
  bool ok = false;  // a result at all (not a JSON-RPC error)
};
inline ToolAnswer toolAnswer(const json::Value& v) {
  ToolAnswer a;
  const json::Value* result = v.find("result");
  if (!result) return a;
  a.ok = true;
  if (const json::Value* e = result->find("isError")) a.isError = e->boolean;
  if (const json::Value* content = result->find("content"))
    for (const auto& c : content->items)
      if (const json::Value* t = c.find("text")) a.text += t->text;
  return a;
}

class OAuthProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = std::filesystem::temp_directory_path() /
            base::cat("kestrova-oauth-", ::getpid(), "-",
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(work_);
    std::filesystem::create_directories(work_);
    std::string why;
    deps_ = interopDeps(KESTROVA_SOURCE_DIR, why);
    if (!deps_) {
      GTEST_SKIP()
          << "the pinned Node packages could not be installed, so this run does not check OAuth end to "
             "end: "
          << why;
    }
    provider_.emplace(KESTROVA_SOURCE_DIR, *deps_, work_, OidcProvider::Options{.stranger = true});
    ASSERT_TRUE(provider_->ok()) << "the authorization server did not start";

    std::ofstream(work_ / "access.json") << R"({"rules": [
      {"groups": ["sales"], "queueGroups": ["Sales"]},
      {"users": ["bob"], "queueGroups": ["Support"]}],
      "default": {"queueGroups": ["Billing"]}})";
    port_ = support::freeLoopbackPort();
    url_ = base::cat("http://127.0.0.1:", port_, "/mcp");
    FakeOrvalis::Options orvalis;
    orvalis.password = "pw-7c1e9a0b";
    fake_.emplace(orvalis);
    remember(orvalis.password);
    server_.emplace(
        log(), HttpServerOptions{
                   .env = {base::cat("KESTROVA_PUBLIC_URL=", url_),
                           base::cat("KESTROVA_OAUTH_ISSUER=", provider_->issuer()),
                           "KESTROVA_OAUTH_SCOPES=mcp:tools",
                           base::cat("KESTROVA_ACCESS_FILE=", (work_ / "access.json").string()),
                           base::cat("KESTROVA_AUDIT_LOG=", audit().string()), "OVUSER=robot:pw-7c1e9a0b"},
                   .orvalis = fake_->baseUrl(),
                   .port = port_,
                   .stderrFile = (work_ / "stderr.txt").string()});
    ASSERT_TRUE(support::listening(port_));
    // The keys load in the background; until then a token gets 503.
    const std::string alice = token({.user = "alice"});
    unsigned status = 0;
    for (int i = 0; i < 250; ++i) {
      support::Client c(port_);
      status = c.send("POST", support::request(0, "ping"), {}, bearer(alice)).status;
      if (status != 503) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(status, 503u) << "the server never loaded the authorization server's keys";
  }

  void TearDown() override {
    if (server_) {
      const std::string seen = slurp(log()) + slurp(work_ / "stderr.txt") + slurp(audit());
      for (const auto& t : tokens_) {
        // Whole tokens, and their signatures alone (a token cut at a bound
        // would still give itself away by them).
        EXPECT_EQ(seen.find(t), std::string::npos)
            << "a token or the password was written to the log, stderr or the audit file";
        const auto dot = t.rfind('.');
        if (dot != std::string::npos && t.size() - dot > 20) {
          EXPECT_EQ(seen.find(t.substr(dot + 1)), std::string::npos) << "a token's signature was written out";
        }
      }
    }
    server_.reset();
    fake_.reset();
    provider_.reset();
    if (!HasFailure()) std::filesystem::remove_all(work_);
  }

  std::filesystem::path log() const { return work_ / "kestrova.log"; }
  std::filesystem::path audit() const { return work_ / "audit.jsonl"; }

  // A token from the provider, for this server unless told otherwise.
  std::string token(TokenRequest r) {
    if (r.resource.empty()) r.resource = url_;
    std::string error;
    auto t = provider_->token(r, &error);
    EXPECT_TRUE(t) << "the token endpoint refused: " << error;
    if (!t) return {};
    tokens_.push_back(*t);
    return *t;
  }
  // A token from elsewhere (a forgery of the test's, a client's), to be
  // looked for like the others.
  const std::string& remember(std::string t) { return tokens_.emplace_back(std::move(t)); }

  static support::Headers bearer(const std::string& token, support::Headers extra = {}) {
    extra.push_back({"Authorization", "Bearer " + token});
    return extra;
  }

  // An initialized session-based session opened with the token.
  std::string openSession(const std::string& token) {
    support::Client c(port_);
    support::Response r = c.send("POST", support::initialize(1, kRevision), {}, bearer(token));
    EXPECT_EQ(r.status, 200u) << r.body;
    const std::string id = r.header("Mcp-Session-Id");
    EXPECT_EQ(
        c.send("POST", support::initialized, id, bearer(token, {{"Mcp-Protocol-Version", kRevision}})).status,
        202u);
    return id;
  }
  ToolAnswer call(const std::string& session, const std::string& token, std::string_view tool,
                  std::string_view args = "{}") {
    support::Client c(port_);
    support::Response r = c.send("POST", support::callTool(++ids_, tool, args), session,
                                 bearer(token, {{"Mcp-Protocol-Version", kRevision}}));
    EXPECT_EQ(r.status, 200u) << r.body;
    return toolAnswer(rpcAnswer(r));
  }

  // The audit file's lines that hold `needle`, once at least `atLeast` of
  // them are there (or what there is after a loose bound).
  std::vector<std::string> auditLines(std::string_view needle, size_t atLeast) const {
    std::vector<std::string> found;
    for (int i = 0; i < 200; ++i) {
      found.clear();
      for (auto& line : lines(slurp(audit())))
        if (line.find(needle) != std::string::npos) found.push_back(std::move(line));
      if (found.size() >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return found;
  }

  // The text of a resource read, or nullopt for an error.
  std::optional<std::string> read(const std::string& session, const std::string& token,
                                  std::string_view uri) {
    support::Client c(port_);
    support::Response r =
        c.send("POST", support::request(++ids_, "resources/read", base::cat(R"({"uri":")", uri, R"("})")),
               session, bearer(token, {{"Mcp-Protocol-Version", kRevision}}));
    EXPECT_EQ(r.status, 200u) << r.body;
    const json::Value v = rpcAnswer(r);
    const json::Value* contents = v.find("result") ? v.find("result")->find("contents") : nullptr;
    if (!contents || contents->items.empty() || !contents->items[0].find("text")) return std::nullopt;
    return contents->items[0].find("text")->text;
  }

  std::filesystem::path work_;
  std::optional<std::filesystem::path> deps_;  // the pinned Node packages
  std::optional<OidcProvider> provider_;
  std::optional<FakeOrvalis> fake_;
  std::optional<HttpServerProcess> server_;
  uint16_t port_ = 0;
  std::string url_;
  std::vector<std::string> tokens_;
  int ids_ = 10;
};

}  // namespace kestrova::testing
