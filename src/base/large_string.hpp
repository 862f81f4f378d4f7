#pragma once

#include <algorithm>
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

// For writers that copy text straight into room made in `s` ahead of the
// write position `pos` (its size runs ahead of what is written): makes room
// for `need` bytes there. The room is made a slice at a time, so that the
// zeroes std::string writes into it are still in the cache when the text
// overwrites them. What was reserved is used up before the text moves: the
// last slice of a text sized to the byte would otherwise copy it all.
inline constexpr size_t roomSlice = size_t{256} << 10;
inline void growRoom(std::string& s, size_t pos, size_t need) {
  size_t want = std::max(pos + need, s.size() + roomSlice);
  const size_t cap = s.capacity();
  if (want > cap) want = pos + need <= cap ? cap : std::max(pos + need, s.size() + s.size() / 8);
  s.resize(want);
}

}  // namespace kestrova::base
