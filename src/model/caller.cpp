/*
 * Gives authentication methods their fixed text names and shares one immutable anonymous caller.
 */
#include "model/caller.hpp"

namespace kestrova::model {

std::string_view authMethodName(AuthMethod how) {
  switch (how) {
    case AuthMethod::None: return "none";
    case AuthMethod::SharedToken: return "token";
    case AuthMethod::OAuth: return "oauth";
    case AuthMethod::Local: return "local";
  }
  // Reached only by a value that matches no case above.
  return "none";
}

const CallerRef& anonymousCaller() {
  // Built once, on the first call, even when threads race.
  static const CallerRef anonymous =
      std::make_shared<const Caller>(Caller{"anonymous", {}, AuthMethod::None});
  return anonymous;
}

}  // namespace kestrova::model
