#pragma once

// Who a request comes from, as the transport established it: what a policy
// decides on and what an audit record names. Every request that reaches a
// handler carries one.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::model {

// How the caller was told apart.
enum class AuthMethod {
  None,         // nothing was asked for: "anonymous"
  SharedToken,  // the one bearer token of the server: "token"
  OAuth,        // an access token of the authorization server
  Local,        // stdio: the login name the process runs under
};

// "none", "token", "oauth", "local": the words the audit record uses.
std::string_view authMethodName(AuthMethod how);

struct Caller {
  // The token's user claim, the login name, or "token" / "anonymous".
  std::string user;
  // The token's groups claim; empty for the other methods.
  std::vector<std::string> groups;
  AuthMethod how = AuthMethod::None;
};

using CallerRef = std::shared_ptr<const Caller>;

// The one "anonymous" caller, shared by every request that has no other.
const CallerRef& anonymousCaller();

}  // namespace kestrova::model
