#pragma once

#include <cstddef>

namespace kestrova::base {

// Asks the kernel to back the 2 MB-aligned part of a large buffer with huge
// pages. Filling a fresh buffer of tens of megabytes otherwise costs one page
// fault per 4 KB, which on virtual machines can take longer than the work
// done in the buffer. Only a hint: nothing changes when the system declines.
void adviseHugePages(void* p, size_t n);

// Answers of tens of kilobytes are built on handler threads and freed on
// others. With glibc's default thresholds every such free trims the arena and
// hands the pages back, and the next answer faults them in again; the
// page-table flushes that brings cost several times the work of a call. A
// server keeps such memory for reuse instead: trim only beyond 64 MiB of free
// space, and serve blocks up to 32 MiB (where glibc's own adaptive threshold
// tops out) from the heap rather than from fresh mappings. Process-wide: call
// once, before serving.
void keepFreedMemory();

// Hands free heap memory back to the system now, whatever the thresholds
// above. For the end of a burst: thousands of waiting calls leave tens of
// megabytes free that steady traffic will not need again. Takes a few
// milliseconds on a large heap.
void releaseFreedMemory();

// Hands the whole huge pages (hugePageSize, aligned) inside [p, p + n) back
// to the system at once, for a buffer whose start is no longer read: a
// large text consumed front to back need not be held whole until its end.
// Those bytes read as zeros afterwards; the buffer stays the owner's to
// free as usual.
void releasePages(const void* p, size_t n);

inline constexpr size_t hugePageSize = size_t{2} << 20;

}  // namespace kestrova::base
