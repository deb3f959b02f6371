/*
 * Rounds the range inward to whole huge pages before advising, so neighbouring memory is untouched
 * and a range containing none is skipped.
 */
#include "common/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace common {

void adviseHugePages(void* p, std::size_t bytes) noexcept {
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t last = (start + bytes) & ~(kHugePageBytes - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace common
