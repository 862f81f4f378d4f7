#pragma once

#include <cstddef>
#include <string>

#include "base/memory.hpp"

namespace kestrova::base {

// Makes room for `n` bytes in `s`. A string of tens of megabytes (a long
// message, a copy of one of its values) is otherwise filled one 4 KB page
// fault at a time, and on a virtual machine those faults cost several times
// the copying itself, so its fresh pages are asked for as huge ones.
inline void reserveLarge(std::string& s, size_t n) {
  s.reserve(n);
  if (s.capacity() >= 4 * hugePageSize) adviseHugePages(s.data(), s.capacity());
}

}  // namespace kestrova::base
