#pragma once

// The process's own figures, read from /proc at the moment of asking; a
// figure that cannot be read is left out rather than guessed.

#include <cstdint>
#include <optional>

namespace kestrova::app {

struct ProcessStats {
  std::optional<uint64_t> residentBytes;
  std::optional<uint64_t> virtualBytes;
  std::optional<uint64_t> threads;
  std::optional<uint64_t> openFds;
  std::optional<uint64_t> maxFds;
  std::optional<double> cpuSeconds;        // user and system
  std::optional<double> startTimeSeconds;  // since the Unix epoch
};

ProcessStats readProcessStats();

}  // namespace kestrova::app
