// How a device calls a kernel: the bound buffer slots and a range of
// invocation ids. The kernel library (kernels.cpp) provides one entry per
// kernel name; a device splits its grid into ranges and calls the entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace finalpass {

struct KernelSlot {
    void* data = nullptr;
    std::size_t length = 0;
};

inline constexpr std::size_t kMaxKernelSlots = 8;

// Runs invocations begin .. end - 1 of a grid of `gridSize` invocations.
// The ids of a range may be run in any order; each writes only its own pixel.
using KernelEntry = void (*)(const KernelSlot* slots, uint64_t gridSize, uint64_t begin, uint64_t end);

// The kernel of that name ("baseMono", "detailMono"), or nullptr.
KernelEntry findKernel(std::string_view name);

}  // namespace finalpass
