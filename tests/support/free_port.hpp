#pragma once

#include <cstdint>

namespace kestrova::support {

// A loopback port nobody has bound now, for a server process the test starts
// on an address it names. The port comes from below the kernel's ephemeral
// range: a port the kernel picks (port 0) is also what it hands out as the
// local end of outgoing connections, and any test running beside this one
// may be holding it that way by the time the server binds it.
uint16_t freeLoopbackPort();

}  // namespace kestrova::support
