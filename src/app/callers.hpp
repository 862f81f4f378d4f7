#pragma once

// The caller a request has when its transport names none.

#include "model/caller.hpp"

namespace kestrova::app {

// Over stdio, the user the process runs as: the client started it, so the
// login name is who asks ("uid <n>" when the account has no name, or when
// `lookUpName` is false: the lookup reads the system's user database, a
// tenth of a start's time, and only a policy or the audit record reads
// the name).
model::CallerRef localCaller(bool lookUpName = true);

// Over HTTP behind the shared bearer token: "token"; without one, anonymous.
model::CallerRef httpCaller(bool sharedToken);

}  // namespace kestrova::app
