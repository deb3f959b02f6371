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

// The buffer slots each kernel is bound to, shared by the engine that binds
// them and the kernel entries that read them.
namespace baseMonoSlot {
enum Slot : std::size_t {
    source,       // working-source samples, 16-bit R, G, B
    destination,  // grey image written, one float per output pixel
    params,       // the 46-float parameter block
    lut,          // mono-mix table, n^3 floats
    tone,         // tone curve, m floats
    sizes,        // [n, m] as unsigned 32-bit integers
    count
};
}  // namespace baseMonoSlot
namespace detailMonoSlot {
enum Slot : std::size_t {
    source,       // grey image read
    destination,  // grey image written
    params,       // the 5-float detail block
    count
};
}  // namespace detailMonoSlot
static_assert(baseMonoSlot::count <= kMaxKernelSlots && detailMonoSlot::count <= kMaxKernelSlots);

// Runs invocations begin .. end - 1 of a grid of `gridSize` invocations.
// The ids of a range may be run in any order; each writes only its own pixel.
using KernelEntry = void (*)(const KernelSlot* slots, uint64_t gridSize, uint64_t begin, uint64_t end);

// The kernel of that name ("baseMono", "detailMono"), or nullptr.
KernelEntry findKernel(std::string_view name);

}  // namespace finalpass
