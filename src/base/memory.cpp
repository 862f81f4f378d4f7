#include "base/memory.hpp"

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

}  // namespace kestrova::base
