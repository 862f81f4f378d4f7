#include "app/descriptors.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/strings.hpp"

namespace kestrova::app {
namespace {

// What the Orvalis client holds beside its connections (its event loop,
// wake-ups, name lookups), the process's own (standard streams, the I/O
// loop, the listening sockets, /proc files read for the metrics), and a
// margin: none of them is counted one by one.
constexpr size_t orvalisOverhead = 16;
constexpr size_t processOverhead = 32;
// The exchanges with Orvalis when their number has no bound: as many as the
// default bound lets run.
constexpr size_t unboundedOrvalis = 64;

}  // namespace

uint64_t raiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur != r.rlim_max) {
    rlimit want = r;
    want.rlim_cur = r.rlim_max;
    // A hard limit of "unlimited" is more than the kernel lets a process
    // open: the soft limit then stays where it was.
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) r = want;
  }
  return r.rlim_cur == RLIM_INFINITY ? 0 : static_cast<uint64_t>(r.rlim_cur);
}

size_t descriptorsInUse() {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  // The listing's own descriptor was among them.
  return n > 0 ? n - 1 : 0;
}

ConnectionCaps fitConnectionCaps(const Limits& limits, uint64_t limit, size_t inUse, bool http) {
  ConnectionCaps caps;
  caps.http = limits.httpMaxConnections;
  caps.admin = adminMaxConnections;
  if (limits.httpMaxConnections != 0) caps.admin = std::min(caps.admin, limits.httpMaxConnections);
  if (!http || limit == 0) return caps;

  const size_t orvalis =
      (limits.orvalisMaxConnections != 0 ? limits.orvalisMaxConnections : unboundedOrvalis) + orvalisOverhead;
  const size_t reserve = orvalis + 1 /* the log */ + caps.admin + processOverhead;
  const uint64_t taken = static_cast<uint64_t>(inUse) + reserve;
  const uint64_t left = limit > taken ? limit - taken : 0;
  if (caps.http != 0 && caps.http <= left) return caps;
  // One connection at least: a listener that refuses everything would look
  // like one that is down.
  caps.http = static_cast<size_t>(std::max<uint64_t>(left, 1));
  caps.shrunk = base::cat(
      "descriptor limit ", limit, ": HTTP connections limited to ", caps.http,
      " (KESTROVA_HTTP_MAX_CONNECTIONS ",
      limits.httpMaxConnections == 0 ? std::string("0, no bound") : std::to_string(limits.httpMaxConnections),
      "), keeping ", reserve, " for Orvalis, the log and the admin listener");
  return caps;
}

}  // namespace kestrova::app
