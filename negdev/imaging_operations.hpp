// The commands' heavy work (RAW decoding, libvips reading, noise reduction)
// lives in a module that negdev loads only when one of those commands runs,
// so that "metadata" and embedded thumbnails start without loading libvips,
// lensfun and their many dependencies.
#pragma once

#include "decode/decode_request.hpp"
#include "raster/raster.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace negdev {

inline constexpr int kImagingOperationsVersion = 1;

struct ImagingOperations {
    int version = kImagingOperationsVersion;
    void (*decode)(const DecodeRequest& request) = nullptr;
    void (*denoise)(const std::filesystem::path& input, const std::filesystem::path& output, float amount) = nullptr;
    // A thumbnail made from the full image, upright, longer edge at most
    // `edge`; nothing when the file cannot be read as an image.
    std::optional<Image8> (*thumbnailFromImage)(const std::filesystem::path& input, int edge) = nullptr;
};

// Hands out the operations when first needed.
using ImagingProvider = const ImagingOperations& (*)();

// The operations linked into this binary (the module, and tests).
const ImagingOperations& linkedImagingOperations();

// The operations of the module next to the running executable, loaded on
// first use. Throws PlatformError when the module cannot be loaded.
const ImagingOperations& loadedImagingOperations();

}  // namespace negdev
