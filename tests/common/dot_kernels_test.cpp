#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/dot_kernels.hpp"
#include "common/half_float.hpp"

namespace {

using common::dotTraits;
using common::ElementType;

std::uint32_t bitsOf(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Rows of half-precision values, and the same values widened to float.
struct Rows {
    std::vector<std::uint16_t> half;
    std::vector<float> wide;
};

Rows randomRows(std::size_t count, std::size_t stride, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    Rows rows;
    for (std::size_t i = 0; i < count * stride; ++i) {
        rows.half.push_back(common::floatToHalf(value(random)));
        rows.wide.push_back(common::halfToFloat(rows.half.back()));
    }
    return rows;
}

TEST(DotTraits, EachElementTypeHasItsSize) {
    EXPECT_EQ(dotTraits(ElementType::Float32).elementSize, 4u);
    EXPECT_EQ(dotTraits(ElementType::Float16).elementSize, 2u);
}

// Callers rely on three things: a row scores the same wherever it sits in a
// full block, half rows score as the float rows of their widened values, and
// a short block sums in the plain order of eight partial sums.
TEST(DotTraits, ScoresDependOnTheRowNotOnItsTypeOrPlaceInABlock) {
    constexpr std::size_t kStride = 104, kRows = common::kDotBlockRows;
    const Rows rows = randomRows(2 * kRows, kStride, 7);
    const Rows queryRows = randomRows(2, kStride, 11);
    const float* queries[2] = {queryRows.wide.data(), queryRows.wide.data() + kStride};

    for (const std::size_t count : {kRows, std::size_t{3}}) {
        SCOPED_TRACE(count);
        std::vector<float> fromFloat(2 * count), fromHalf(2 * count), shifted(2 * count);
        dotTraits(ElementType::Float32).blockDots(rows.wide.data(), count, queries, 2, kStride, fromFloat.data());
        dotTraits(ElementType::Float16).blockDots(rows.half.data(), count, queries, 2, kStride, fromHalf.data());
        // The same rows one place further on, the last one first.
        std::vector<float> rotated(rows.wide.begin(), rows.wide.begin() + count * kStride);
        std::rotate(rotated.begin(), rotated.end() - kStride, rotated.end());
        dotTraits(ElementType::Float32).blockDots(rotated.data(), count, queries, 2, kStride, shifted.data());
        for (std::size_t q = 0; q < 2; ++q)
            for (std::size_t r = 0; r < count; ++r) {
                const float score = fromFloat[q * count + r];
                EXPECT_EQ(bitsOf(fromHalf[q * count + r]), bitsOf(score));
                EXPECT_EQ(bitsOf(shifted[q * count + (r + 1) % count]), bitsOf(score));
                if (count == kRows) continue;
                float acc[8] = {};
                for (std::size_t i = 0; i < kStride; ++i) acc[i % 8] += rows.wide[r * kStride + i] * queries[q][i];
                const float plain = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
                EXPECT_EQ(bitsOf(score), bitsOf(plain));
            }
    }
}

}  // namespace
