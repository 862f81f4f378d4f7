#pragma once

#include <cstddef>

namespace kestrova::base {

// Asks the kernel to back the 2 MB-aligned part of a large buffer with huge
// pages. Filling a fresh buffer of tens of megabytes otherwise costs one page
// fault per 4 KB, which on virtual machines can take longer than the work
// done in the buffer. Only a hint: nothing changes when the system declines.
void adviseHugePages(void* p, size_t n);

inline constexpr size_t hugePageSize = size_t{2} << 20;

}  // namespace kestrova::base
