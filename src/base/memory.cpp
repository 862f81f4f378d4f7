/*
 * Steers how the process holds memory, through madvise for page ranges and glibc's malloc settings
 * for the heap.
 */
#include "base/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace kestrova::base {

void adviseHugePages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  auto begin = (reinterpret_cast<uintptr_t>(p) + hugePageSize - 1) & ~uintptr_t{hugePageSize - 1};
  auto end = (reinterpret_cast<uintptr_t>(p) + n) & ~uintptr_t{hugePageSize - 1};
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

void releasePages(const void* p, size_t n) {
  // Rounds inward, since discarding a huge page that is partly outside the range would zero bytes
  // beyond it: a buffer from 3 MB to 7 MB gives back only 4 MB to 6 MB.
  auto begin = (reinterpret_cast<uintptr_t>(p) + hugePageSize - 1) & ~uintptr_t{hugePageSize - 1};
  auto end = (reinterpret_cast<uintptr_t>(p) + n) & ~uintptr_t{hugePageSize - 1};
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void keepFreedMemory() {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void releaseFreedMemory() { ::malloc_trim(0); }

}  // namespace kestrova::base
