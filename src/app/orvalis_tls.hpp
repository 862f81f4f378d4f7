#pragma once

// How the Orvalis client trusts the server and shows itself to it, from the
// KESTROVA_ORVALIS_CA_FILE, _CLIENT_CERT, _CLIENT_KEY and _INSECURE
// variables. Every file named is read once here, so that a wrong path stops
// the start instead of failing every call later.

#include <string>

#include "app/settings.hpp"
#include "base/expected.hpp"
#include "ov/http_client.hpp"

namespace kestrova::app {

// An unset or empty variable is no setting. Fails, naming the variable and
// the path (never a file's contents), when a file cannot be read, when a
// client certificate comes without its key or the other way round, and when
// KESTROVA_ORVALIS_INSECURE is neither 0 nor 1.
base::Expected<ov::TlsOptions> orvalisTlsFromEnvironment(const Environment& env = processEnvironment);

// The warning the start logs, and the readiness check repeats, while the
// server's certificate goes unchecked; empty when it is checked.
std::string orvalisTlsWarning(const ov::TlsOptions& tls);

}  // namespace kestrova::app
