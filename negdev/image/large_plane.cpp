#include "image/large_plane.hpp"

#include <sys/mman.h>

#include <cstdlib>

namespace negdev {

void* allocateLargePlane(std::size_t bytes) {
    constexpr std::size_t kHugePage = std::size_t(2) << 20;
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (!p) throw std::bad_alloc();
    // Only advice: without huge pages the memory works as any other.
    ::madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

void releaseLargePlane(void* p) noexcept { std::free(p); }

}  // namespace negdev
