// The settings the program reads from its environment.

#include "app/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "app/limits.hpp"

namespace {

using namespace kestrova;

// Checks how environment variables become the access policy, limits, report form, audit and admin
// settings, including which values are refused. Most tests hand the reader a lookup function over
// a map, which answers null for an unset name as getenv does, so the process environment stays out
// of the result; one test uses the real environment. Readers that can fail return an error whose
// text starts with the variable's name, while the access policy and admin readers return plain
// values.
app::Environment fakeEnvironment(std::map<std::string, std::string> vars) {
  // The map moves into the lambda, so the pointers it returns stay valid only as long as that
  // lambda lives. A reader must copy what it wants to keep.
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    // Null means unset and is different from a variable set to an empty string; several tables
    // below depend on the difference.
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// The token keeps its blanks, while the host list is cleaned up. The value ",[FD00::1],\t,mcp,"
// splits into five items, three of them empty or blank, which leaves fd00::1 and mcp.
TEST(Settings, AccessPolicy) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string token;
    std::vector<std::string> hosts;
  } cases[] = {
      {"nothing set", {}, "", {}},
      {"token kept as it is", {{"KESTROVA_HTTP_TOKEN", " Tok-123 "}}, " Tok-123 ", {}},
      {"hosts trimmed and lower-cased",
       {{"KESTROVA_ALLOWED_HOSTS", " Proxy.Example , other"}},
       "",
       {"proxy.example", "other"}},
      {"IPv6 without brackets, empty items dropped",
       {{"KESTROVA_ALLOWED_HOSTS", ",[FD00::1],\t,mcp,"}},
       "",
       {"fd00::1", "mcp"}},
      {"both", {{"KESTROVA_HTTP_TOKEN", "t"}, {"KESTROVA_ALLOWED_HOSTS", "a"}}, "t", {"a"}},
      {"other names ignored", {{"KESTROVA_TOKEN", "t"}, {"KESTROVA_ALLOWED_HOST", "a"}}, "", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The lookup is a temporary that is gone after this statement, so the policy compared below
    // must hold its own copies.
    auto p = app::accessPolicyFromEnvironment(fakeEnvironment(k.env));
    EXPECT_EQ(p.token, k.token);
    EXPECT_EQ(p.allowedHosts, k.hosts);
  }
}

TEST(Settings, AccessPolicyFromTheProcessEnvironment) {
  ::setenv("KESTROVA_HTTP_TOKEN", "tok-123", 1);
  ::setenv("KESTROVA_ALLOWED_HOSTS", " Proxy.Example , other", 1);
  // The variables are removed before anything is checked, so they don't leak into later tests of
  // the process.
  auto p = app::accessPolicyFromEnvironment();
  ::unsetenv("KESTROVA_HTTP_TOKEN");
  ::unsetenv("KESTROVA_ALLOWED_HOSTS");
  EXPECT_EQ(p.token, "tok-123");
  EXPECT_EQ(p.allowedHosts, (std::vector<std::string>{"proxy.example", "other"}));
  // With the variables gone, a second call finds no token, which shows that the environment is
  // read on each call and not remembered.
  EXPECT_TRUE(app::accessPolicyFromEnvironment().token.empty());
}

}  // namespace

TEST(Settings, Limits) {
  // With nothing set, each limit falls back to its built-in value; a changed default has to be
  // changed here too.
  auto defaults = app::limitsFromEnvironment(fakeEnvironment({}));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->orvalisMaxConnections, 64u);
  EXPECT_EQ(defaults->orvalisConnectTimeout.count(), 10.0);
  EXPECT_EQ(defaults->orvalisStallTimeout.count(), 300.0);
  EXPECT_EQ(defaults->orvalisTimeout.count(), 600.0);
  // Sizes are in bytes: 256 << 20 is 268435456, or 256 MiB. The fixed-width type keeps the
  // comparison in 64 bits.
  EXPECT_EQ(defaults->orvalisMaxBody, uint64_t{256} << 20);
  EXPECT_EQ(defaults->httpHeaderTimeout.count(), 30.0);
  EXPECT_EQ(defaults->httpIdleTimeout.count(), 300.0);
  EXPECT_EQ(defaults->httpBodyTimeout.count(), 30.0);
  EXPECT_EQ(defaults->httpMaxConnections, 10000u);
  EXPECT_EQ(defaults->httpMaxSessions, 10000u);
  EXPECT_EQ(defaults->maxResultBytes, 0u);
  EXPECT_EQ(defaults->shutdownTimeout.count(), 10.0);
  EXPECT_EQ(defaults->maxAnswerMemory, uint64_t{1} << 30);
  EXPECT_EQ(defaults->maxPendingBytes, size_t{16} << 20);

  // Accepted forms: a plain zero, a fraction, a number ending in its point ("2." is 2.0) and
  // blanks around the value. The entries mix seconds, which may have a fraction, with whole counts
  // and byte sizes.
  auto set = app::limitsFromEnvironment(fakeEnvironment({{"KESTROVA_ORVALIS_MAX_CONNECTIONS", "0"},
                                                         {"KESTROVA_ORVALIS_STALL_TIMEOUT", " 0.25 "},
                                                         {"KESTROVA_ORVALIS_TIMEOUT", "2."},
                                                         {"KESTROVA_ORVALIS_MAX_BODY", "1048576"},
                                                         {"KESTROVA_HTTP_IDLE_TIMEOUT", "0"},
                                                         {"KESTROVA_MAX_RESULT_BYTES", "1024"},
                                                         {"KESTROVA_SHUTDOWN_TIMEOUT", "0.5"},
                                                         {"KESTROVA_MAX_ANSWER_MEMORY", "0"},
                                                         {"KESTROVA_HTTP_BODY_TIMEOUT", "0.5"},
                                                         {"KESTROVA_MAX_PENDING_BYTES", "0"}}));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->shutdownTimeout.count(), 0.5);
  EXPECT_EQ(set->maxAnswerMemory, 0u);
  // 1024 is the smallest size accepted here; the table of bad values has 1023 as its counterpart.
  EXPECT_EQ(set->maxResultBytes, 1024u);
  EXPECT_EQ(set->maxPendingBytes, 0u);
  EXPECT_EQ(set->orvalisMaxConnections, 0u);
  EXPECT_EQ(set->orvalisStallTimeout.count(), 0.25);
  EXPECT_EQ(set->orvalisTimeout.count(), 2.0);
  EXPECT_EQ(set->orvalisMaxBody, 1048576u);
  EXPECT_EQ(set->httpIdleTimeout.count(), 0.0);
  EXPECT_EQ(set->httpBodyTimeout.count(), 0.5);
  // This variable was not set, so it keeps its default although others in the same environment
  // were given.
  EXPECT_EQ(set->httpHeaderTimeout.count(), 30.0);

  struct Bad {
    const char* name;
    const char* value;
  } bad[] = {
      {"KESTROVA_ORVALIS_CONNECT_TIMEOUT", "ten"},
      {"KESTROVA_ORVALIS_CONNECT_TIMEOUT", "-1"},
      {"KESTROVA_ORVALIS_TIMEOUT", "1e3"},
      {"KESTROVA_ORVALIS_TIMEOUT", "inf"},
      {"KESTROVA_ORVALIS_TIMEOUT", "."},
      {"KESTROVA_HTTP_HEADER_TIMEOUT", ""},
      {"KESTROVA_HTTP_HEADER_TIMEOUT", "1.2.3"},
      {"KESTROVA_HTTP_BODY_TIMEOUT", "30s"},
      {"KESTROVA_ORVALIS_STALL_TIMEOUT", "99999999999"},
      {"KESTROVA_ORVALIS_MAX_CONNECTIONS", "1.5"},
      {"KESTROVA_HTTP_MAX_SESSIONS", "-3"},
      {"KESTROVA_ORVALIS_MAX_BODY", "99999999999999999999999"},
      {"KESTROVA_HTTP_MAX_CONNECTIONS", "10k"},
      {"KESTROVA_SHUTDOWN_TIMEOUT", "10s"},
      {"KESTROVA_MAX_ANSWER_MEMORY", "1G"},
      {"KESTROVA_MAX_PENDING_BYTES", "16M"},
      // Too small to hold a Result and the note of what was left out.
      {"KESTROVA_MAX_RESULT_BYTES", "1023"},
      {"KESTROVA_MAX_RESULT_BYTES", "256k"},
  };
  for (const auto& b : bad) {
    // Each bad value is the only variable set, so the error can't come from another one. The table
    // covers words, signs, exponents, units, fractions in counts and numbers too large. An empty
    // string is refused as well, unlike for the report form, where it means the default.
    auto r = app::limitsFromEnvironment(fakeEnvironment({{b.name, b.value}}));
    ASSERT_FALSE(r) << b.name << "=" << b.value;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; the rest of the message is free to change.
    EXPECT_EQ(r.error().message.rfind(std::string(b.name) + ": invalid value", 0), 0u) << r.error().message;
  }
}

// Unset and empty both give JSON. Blanks around the word are dropped but case matters, so " tsv "
// is accepted and "TSV" is refused.
TEST(Settings, ReportForm) {
  struct Case {
    const char* value;  // null: unset
    // No value here means that the setting must be refused.
    std::optional<ov::ReportForm> want;
  } cases[] = {
      {nullptr, ov::ReportForm::Json}, {"", ov::ReportForm::Json}, {"json", ov::ReportForm::Json},
      {" tsv ", ov::ReportForm::Tsv},  {"TSV", std::nullopt},      {"csv", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // A null can't be put into the map as a string, so the unset case gets an empty environment
    // instead.
    auto env = c.value ? fakeEnvironment({{"KESTROVA_REPORT_TEXT", c.value}}) : fakeEnvironment({});
    auto form = app::reportFormFromEnvironment(env);
    if (c.want) {
      ASSERT_TRUE(form) << form.error().message;
      EXPECT_EQ(*form, *c.want);
    } else {
      ASSERT_FALSE(form);
      EXPECT_EQ(form.error().message.rfind("KESTROVA_REPORT_TEXT: invalid value", 0), 0u)
          << form.error().message;
    }
  }
}

namespace {

// Only the arguments switch can fail: after trimming it takes 0, 1 or nothing, and words such as
// true are refused. The path is passed on as it is, "-" included.
TEST(Settings, AuditRecord) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool ok;
    std::string path;
    bool arguments;
  } cases[] = {
      {"nothing set: off, arguments on", {}, true, "", true},
      {"a path", {{"KESTROVA_AUDIT_LOG", "/var/log/a.log"}}, true, "/var/log/a.log", true},
      {"standard error", {{"KESTROVA_AUDIT_LOG", "-"}}, true, "-", true},
      {"arguments off", {{"KESTROVA_AUDIT_ARGS", "0"}}, true, "", false},
      {"arguments on", {{"KESTROVA_AUDIT_ARGS", " 1 "}}, true, "", true},
      {"empty: the default", {{"KESTROVA_AUDIT_ARGS", ""}}, true, "", true},
      {"anything else stops the start", {{"KESTROVA_AUDIT_ARGS", "no"}}, false, "", true},
      {"not a boolean word either", {{"KESTROVA_AUDIT_ARGS", "true"}}, false, "", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto a = app::auditFromEnvironment(fakeEnvironment(k.env));
    ASSERT_EQ(bool(a), k.ok);
    // A refused row ends here, so the path and arguments it lists in the table are placeholders
    // that are never compared.
    if (!a) {
      EXPECT_EQ(a.error().message.rfind("KESTROVA_AUDIT_ARGS: invalid value", 0), 0u) << a.error().message;
      continue;
    }
    EXPECT_EQ(a->path, k.path);
    EXPECT_EQ(a->arguments, k.arguments);
  }
}

TEST(Settings, AdminListener) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string address, token;
  } cases[] = {
      {"nothing set: off", {}, "", ""},
      {"empty: off", {{"KESTROVA_ADMIN_ADDR", ""}}, "", ""},
      {"empty host: loopback", {{"KESTROVA_ADMIN_ADDR", ":9090"}}, "127.0.0.1:9090", ""},
      {"named host kept", {{"KESTROVA_ADMIN_ADDR", "0.0.0.0:9090"}}, "0.0.0.0:9090", ""},
      {"IPv6 kept", {{"KESTROVA_ADMIN_ADDR", "[::]:9090"}}, "[::]:9090", ""},
      {"token kept as it is", {{"KESTROVA_ADMIN_TOKEN", " t "}}, "", " t "},
      {"the MCP token is not the admin token", {{"KESTROVA_HTTP_TOKEN", "t"}}, "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto a = app::adminFromEnvironment(fakeEnvironment(k.env));
    EXPECT_EQ(a.address, k.address);
    EXPECT_EQ(a.token, k.token);
  }
}

}  // namespace
