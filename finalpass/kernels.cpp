// Range entries of the two kernels: bind the slots, then run each invocation
// of the range. Bindings that would let a kernel index outside its buffers are
// refused here as well, so no caller can make a kernel read out of bounds.
#include "kernel_entry.hpp"
#include "kernels.hpp"

#include <cstring>

namespace finalpass {
namespace {

using namespace kernels;

bool fits(const KernelSlot& s, uint64_t count, uint64_t elementSize) {
    return s.data != nullptr && count <= s.length / elementSize;
}

void baseMonoEntry(const KernelSlot* slots, uint64_t gridSize, uint64_t begin, uint64_t end) {
    if (!fits(slots[2], 46, sizeof(float)) || !fits(slots[5], 2, sizeof(uint32_t))) return;
    const float* p = static_cast<const float*>(slots[2].data);
    uint32_t sizes[2];
    std::memcpy(sizes, slots[5].data, sizeof sizes);
    const uint64_t n = sizes[0], m = sizes[1];
    const int64_t sw = toInt64(p[0]), sh = toInt64(p[1]);
    const uint64_t w = toUint32(p[2]), h = toUint32(p[3]);
    if (n < 1 || m < 2 || n * n * n > UINT32_MAX || !fits(slots[3], n * n * n, sizeof(float)) ||
        !fits(slots[4], m, sizeof(float)) || sw < 1 || sh < 1 || !fits(slots[1], w * h, sizeof(float)) ||
        static_cast<uint64_t>(sw) > slots[0].length / 6 / static_cast<uint64_t>(sh) || slots[0].data == nullptr)
        return;

    BaseMonoArgs a{makeSource(static_cast<const uint16_t*>(slots[0].data), p),
                   static_cast<float*>(slots[1].data),
                   p,
                   static_cast<const float*>(slots[3].data),
                   static_cast<const float*>(slots[4].data),
                   static_cast<uint32_t>(n),
                   static_cast<uint32_t>(m)};
    if (end > gridSize) end = gridSize;
    for (uint64_t id = begin; id < end; ++id) baseMono(id, a);
}

void detailMonoEntry(const KernelSlot* slots, uint64_t gridSize, uint64_t begin, uint64_t end) {
    if (!fits(slots[2], 5, sizeof(float))) return;
    const float* p = static_cast<const float*>(slots[2].data);
    const uint64_t w = toUint32(p[0]), h = toUint32(p[1]);
    if (!fits(slots[0], w * h, sizeof(float)) || !fits(slots[1], w * h, sizeof(float))) return;
    DetailMonoArgs a{static_cast<const float*>(slots[0].data), static_cast<float*>(slots[1].data), p};
    if (end > gridSize) end = gridSize;
    for (uint64_t id = begin; id < end; ++id) detailMono(id, a);
}

}  // namespace

KernelEntry findKernel(std::string_view name) {
    if (name == "baseMono") return baseMonoEntry;
    if (name == "detailMono") return detailMonoEntry;
    return nullptr;
}

}  // namespace finalpass
