/*
 * Hands out large blocks in whole huge pages, to be freed with releaseLargePlane.
 */
#include "image/large_plane.hpp"

#include <common/huge_pages.hpp>

#include <cstdlib>

namespace negdev {

void* allocateLargePlane(std::size_t bytes) {
    using common::kHugePageBytes;
    // Rounds up to a multiple of the alignment, as aligned_alloc expects.
    const std::size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    void* p = std::aligned_alloc(kHugePageBytes, rounded);
    if (!p) throw std::bad_alloc();
    common::adviseHugePages(p, rounded);
    return p;
}

void releaseLargePlane(void* p) noexcept { std::free(p); }

}  // namespace negdev
