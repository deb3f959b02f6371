// Dot products of stored vectors with float queries: one table from the
// stored element type to its kernel, each entry the processor's best build,
// chosen once. A caller keeps the element type it read and looks its kernel
// up, instead of a pair of kernels and a pick for each type.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {

// The element types of stored vectors; the values are the ones files store.
enum class ElementType : std::uint32_t { Float32 = 0, Float16 = 1 };
inline constexpr std::uint32_t kElementTypeCount = 2;

// Rows a kernel scores together, and the longest row it takes.
inline constexpr std::size_t kDotBlockRows = 8;
inline constexpr std::size_t kMaxDotStride = 256;

// Dot products of `rows` (at most kDotBlockRows) consecutive stored rows of
// `stride` elements each (a multiple of 8, at most kMaxDotStride), starting
// at `block`, with each of `nq` float queries of `stride` floats:
// out[q * rows + r]. A row's sum is eight float partial sums, added in one
// fixed order. The sum of a row is the same wherever it sits in a full
// block; a shorter block may be scored by the plain build, whose sums can
// differ from the vector build's in the last bits, so a row is re-scored
// bit for bit only inside the same block.
using BlockDots = void (*)(const void* block, std::size_t rows, const float* const* queries, std::size_t nq,
                           std::size_t stride, float* out);

struct DotTraits {
    std::size_t elementSize;  // bytes
    BlockDots blockDots;
};

const DotTraits& dotTraits(ElementType type);

}  // namespace common
