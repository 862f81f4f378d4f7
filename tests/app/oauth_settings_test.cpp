// The OAuth resource server's settings, and the metadata the transport is
// handed of them.

#include "app/oauth_settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace kestrova;

// Checks how a set of environment variables becomes OAuth settings, and how those become the
// metadata document. The tests are tables: a case's map is wrapped here as a lookup function and
// handed to oauthFromEnvironment, and the result is compared as settings, as an error message or,
// through resourceMetadataFor, as paths, URL and JSON body. The tests set nothing in the real
// environment, so no case leaves variables behind for the next. The lookup answers null for a
// missing name, as getenv does, and its pointers reach into the map it holds, so they must not be
// used after it is gone.
app::Environment fakeEnvironment(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// A minimal set that turns OAuth on. The case for the defaults uses it as it stands.
const std::map<std::string, std::string> base = {{"KESTROVA_PUBLIC_URL", "https://mcp.example/mcp"},
                                                 {"KESTROVA_OAUTH_ISSUER", "https://as.example/realms/t"}};

// Lays the given variables over a copy of base, and they win where a name is in both. It cannot
// take a name away, so the refusal for a missing public URL writes out its own map.
std::map<std::string, std::string> with(std::map<std::string, std::string> more) {
  auto env = base;
  for (auto& [k, v] : more) env[k] = v;
  return env;
}

TEST(OAuthSettings, Values) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool enabled;
    std::string audience;
    std::vector<std::string> scopes;
    // Cases that stop after the scopes get these two, and so demand the default claim names.
    std::string userClaim = "sub", groupsClaim = "groups";
  } cases[] = {
      {"nothing set", {}, false, "", {}},
      {"blank lines of an unedited file",
       {{"KESTROVA_OAUTH_ISSUER", " "}, {"KESTROVA_PUBLIC_URL", ""}},
       false,
       "",
       {}},
      {"a public URL alone turns nothing on",
       {{"KESTROVA_PUBLIC_URL", "http://127.0.0.1:8080/mcp"}},
       false,
       "",
       {}},
      {"defaults", base, true, "https://mcp.example/mcp", {}},
      {"audience, claims and scopes",
       with({{"KESTROVA_OAUTH_AUDIENCE", " api://kestrova "},
             {"KESTROVA_OAUTH_SCOPES", " mcp:read,mcp:call  ,, openid "},
             {"KESTROVA_OAUTH_USER_CLAIM", "preferred_username"},
             {"KESTROVA_OAUTH_GROUPS_CLAIM", "roles"}}),
       true,
       "api://kestrova",
       {"mcp:read", "mcp:call", "openid"},
       "preferred_username",
       "roles"},
      {"blank claims keep the defaults",
       with({{"KESTROVA_OAUTH_USER_CLAIM", ""},
             {"KESTROVA_OAUTH_GROUPS_CLAIM", " "},
             {"KESTROVA_HTTP_TOKEN", ""}}),
       true,
       "https://mcp.example/mcp",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blanks and commas both separate scopes, and runs of them yield no empty name: "
    // mcp:read,mcp:call  ,, openid " gives three. A blank value counts as unset, so a blank shared
    // token does not clash with the issuer.
    auto s = app::oauthFromEnvironment(fakeEnvironment(c.env));
    // ASSERT leaves the test here on an error, since the lines below dereference the result.
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->enabled(), c.enabled);
    // With OAuth off the other fields go unchecked, so the audience and scopes written in such a
    // case demand nothing.
    if (!c.enabled) continue;
    // Fixed values will do here and on the next line: the enabled cases are built on base, and
    // none of them replaces the issuer or the public URL.
    EXPECT_EQ(s->issuer, "https://as.example/realms/t");
    EXPECT_EQ(s->publicUrl, "https://mcp.example/mcp");
    // Without KESTROVA_OAUTH_AUDIENCE the public URL is the audience; a configured one loses the
    // blanks around it.
    EXPECT_EQ(s->audience, c.audience);
    EXPECT_EQ(s->scopes, c.scopes);
    EXPECT_EQ(s->userClaim, c.userClaim);
    EXPECT_EQ(s->groupsClaim, c.groupsClaim);
  }
}

TEST(OAuthSettings, Refusals) {
  // The shared end of the messages about either URL. A missing scheme, ftp, a query, a fragment, a
  // double quote and an empty host all lead to it.
  const std::string url = ": expected an absolute http or https URL without a query or fragment";
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{{"KESTROVA_OAUTH_ISSUER", "https://as.example"}},
       "KESTROVA_OAUTH_ISSUER is set but KESTROVA_PUBLIC_URL is not: the resource server needs the MCP "
       "endpoint's "
       "public URL"},
      {with({{"KESTROVA_HTTP_TOKEN", "s3cret"}}),
       "KESTROVA_OAUTH_ISSUER and KESTROVA_HTTP_TOKEN are both set: access tokens and the shared token "
       "exclude each "
       "other"},
      {with({{"KESTROVA_PUBLIC_URL", "mcp.example/mcp"}}),
       "KESTROVA_PUBLIC_URL: invalid value \"mcp.example/mcp\"" + url},
      {with({{"KESTROVA_PUBLIC_URL", "ftp://mcp.example/"}}),
       "KESTROVA_PUBLIC_URL: invalid value \"ftp://mcp.example/\"" + url},
      {with({{"KESTROVA_PUBLIC_URL", "https://mcp.example/mcp?x=1"}}),
       "KESTROVA_PUBLIC_URL: invalid value \"https://mcp.example/mcp?x=1\"" + url},
      {with({{"KESTROVA_PUBLIC_URL", "https://mcp.example/mcp#top"}}),
       "KESTROVA_PUBLIC_URL: invalid value \"https://mcp.example/mcp#top\"" + url},
      {with({{"KESTROVA_PUBLIC_URL", "https://a\"b/mcp"}}),
       "KESTROVA_PUBLIC_URL: invalid value \"https://a\\\"b/mcp\"" + url},
      {with({{"KESTROVA_OAUTH_ISSUER", "https:///realm"}}),
       "KESTROVA_OAUTH_ISSUER: invalid value \"https:///realm\"" + url},
      {with({{"KESTROVA_OAUTH_SCOPES", "read \"all\""}}),
       "KESTROVA_OAUTH_SCOPES: invalid value \"read \\\"all\\\"\": expected scope names separated by spaces "
       "or "
       "commas"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto s = app::oauthFromEnvironment(fakeEnvironment(c.env));
    ASSERT_FALSE(s);
    // The whole text is compared, so the quoting counts too: a double quote inside the refused
    // value has to come back with a backslash before it.
    EXPECT_EQ(s.error().message, c.message);
  }
}

TEST(OAuthSettings, MetadataOfThePublicUrl) {
  struct Case {
    std::string publicUrl;
    // With a path in the public URL the document has two places: the well-known name followed by
    // that path, and the bare name. Without a path, or with just a slash, the two coincide and one
    // entry is left.
    std::vector<std::string> paths;
    std::string url;
  } cases[] = {
      {"https://mcp.example/mcp",
       {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource"},
       "https://mcp.example/.well-known/oauth-protected-resource/mcp"},
      {"http://127.0.0.1:8080/team/mcp",
       {"/.well-known/oauth-protected-resource/team/mcp", "/.well-known/oauth-protected-resource"},
       "http://127.0.0.1:8080/.well-known/oauth-protected-resource/team/mcp"},
      {"https://mcp.example/",
       {"/.well-known/oauth-protected-resource"},
       "https://mcp.example/.well-known/oauth-protected-resource"},
      {"https://mcp.example",
       {"/.well-known/oauth-protected-resource"},
       "https://mcp.example/.well-known/oauth-protected-resource"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.publicUrl);
    auto s = app::oauthFromEnvironment(fakeEnvironment(
        with({{"KESTROVA_PUBLIC_URL", c.publicUrl}, {"KESTROVA_OAUTH_SCOPES", "mcp:read mcp:call"}})));
    ASSERT_TRUE(s) << s.error().message;
    auto md = app::resourceMetadataFor(*s);
    EXPECT_EQ(md.paths, c.paths);
    EXPECT_EQ(md.url, c.url);
    // The extra parentheses keep the macro from reading the comma inside the braces as one between
    // its own arguments.
    EXPECT_EQ(md.scopes, (std::vector<std::string>{"mcp:read", "mcp:call"}));
    EXPECT_EQ(
        md.body,
        "{\"resource\":\"" + c.publicUrl +
            "\",\"authorization_servers\":[\"https://as.example/realms/t\"],"
            "\"scopes_supported\":[\"mcp:read\",\"mcp:call\"],\"bearer_methods_supported\":[\"header\"]}");
  }
}

}  // namespace
