// Turns a picture file into the image encoder's square R, G, B input buffer.
#pragma once

#include "runtime_error.hpp"
#include "shapes.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vecseek {

struct PictureInputFailure {
    int code;  // RuntimeErrorCode::pictureUnopenable or RuntimeErrorCode::pictureUndecodable

    static constexpr PictureInputFailure of(RuntimeErrorCode c) { return {static_cast<int>(c)}; }
};

// Decodes the first image of `path` (orientation tags are not applied),
// stretches it to kPictureSide x kPictureSide with a Lanczos filter whatever
// its aspect ratio, and writes it as R, G, B bytes (colour premultiplied by
// alpha, i.e. drawn over black), the top row of the picture first. `buffer`
// holds kPictureBytes.
std::optional<PictureInputFailure> drawPictureInput(const std::string& path, std::uint8_t* buffer);

}  // namespace vecseek
