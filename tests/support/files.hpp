#pragma once

// Files the process tests read back: logs, audit records, outputs.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrova::testing {

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

}  // namespace kestrova::testing
