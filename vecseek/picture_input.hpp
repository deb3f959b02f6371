// Turns a picture file into the image encoder's 224x224 input buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vecseek {

inline constexpr int kPictureSide = 224;
inline constexpr int kPictureRowBytes = kPictureSide * 4;

struct PictureInputFailure {
    int code;  // 10: cannot be opened as an image, 11: first image cannot be decoded
};

// Decodes the first image of `path` (orientation tags are not applied),
// stretches it to 224x224 with a Lanczos filter whatever its aspect ratio, and
// writes it as B, G, R, A bytes (colour premultiplied by alpha, i.e. drawn over
// black), the bottom row of the picture first. `buffer` holds 224 * 224 * 4 bytes.
std::optional<PictureInputFailure> drawPictureInput(const std::string& path, std::uint8_t* buffer);

}  // namespace vecseek
