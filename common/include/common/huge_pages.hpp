// Asking the kernel for huge pages under large, freshly allocated buffers.
#pragma once

#include <cstddef>

namespace common {

inline constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;

// Advises the whole huge pages inside [p, p + bytes) for transparent huge
// pages, so that first writes fault once per 2 MB instead of once per 4 KB
// and the buffer's users take fewer TLB misses. Only advice: where the kernel
// gives no huge pages on request the memory works as any other.
void adviseHugePages(void* p, std::size_t bytes) noexcept;

}  // namespace common
