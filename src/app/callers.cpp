/*
 * Builds the caller record for requests that carry no identity: a new one from the process's
 * effective uid, or over HTTP the shared-token or anonymous one.
 */
#include "app/callers.hpp"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kestrova::app {

model::CallerRef localCaller(bool lookUpName) {
  // Not $USER or $LOGNAME: the account the kernel runs the process as.
  const uid_t uid = ::geteuid();
  std::string name;
  if (lookUpName) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // A missing entry, or one too large for the buffer, leaves the name empty, and the uid form
    // below takes over.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
      name = found->pw_name;
  }
  if (name.empty()) name = "uid " + std::to_string(uid);
  return std::make_shared<const model::Caller>(model::Caller{std::move(name), {}, model::AuthMethod::Local});
}

model::CallerRef httpCaller(bool sharedToken) {
  if (!sharedToken) return model::anonymousCaller();
  // Created on first use, then shared by the token requests.
  static const model::CallerRef token =
      std::make_shared<const model::Caller>(model::Caller{"token", {}, model::AuthMethod::SharedToken});
  return token;
}

}  // namespace kestrova::app
