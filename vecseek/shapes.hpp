// The two sizes that the picture side, the encoders, the replies and the
// stored index all agree on.
#pragma once

#include <cstddef>

namespace vecseek {

// The image encoder's input: a square picture of this many pixels a side,
// held as R, G, B bytes, rows from the top of the picture down.
inline constexpr int kPictureSide = 224;
inline constexpr std::size_t kPictureRowBytes = static_cast<std::size_t>(kPictureSide) * 3;
inline constexpr std::size_t kPictureBytes = kPictureRowBytes * kPictureSide;

// Numbers in every embedding: encoder outputs, replies and stored vectors.
inline constexpr int kEmbeddingDimension = 768;

}  // namespace vecseek
