// The settings the program reads from its environment.

#include "app/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace kestrova;

app::Environment fakeEnvironment(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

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
    auto p = app::accessPolicyFromEnvironment(fakeEnvironment(k.env));
    EXPECT_EQ(p.token, k.token);
    EXPECT_EQ(p.allowedHosts, k.hosts);
  }
}

TEST(Settings, AccessPolicyFromTheProcessEnvironment) {
  ::setenv("KESTROVA_HTTP_TOKEN", "tok-123", 1);
  ::setenv("KESTROVA_ALLOWED_HOSTS", " Proxy.Example , other", 1);
  auto p = app::accessPolicyFromEnvironment();
  ::unsetenv("KESTROVA_HTTP_TOKEN");
  ::unsetenv("KESTROVA_ALLOWED_HOSTS");
  EXPECT_EQ(p.token, "tok-123");
  EXPECT_EQ(p.allowedHosts, (std::vector<std::string>{"proxy.example", "other"}));
  EXPECT_TRUE(app::accessPolicyFromEnvironment().token.empty());
}

}  // namespace
