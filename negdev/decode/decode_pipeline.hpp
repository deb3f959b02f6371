// The "decode" command: RAW file to preview JPEG, optional scene TIFF,
// metadata file and 16-bit working TIFF, with the host's progress lines.
#pragma once

#include "image/image.hpp"
#include "decode/decode_output.hpp"
#include "decode/decode_request.hpp"
#include "rawdecoder/raw_decoder.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace negdev {

// What the pipeline reads and writes through; tests replace single entries.
struct DecodeServices {
    std::function<std::unique_ptr<RawDecoder>(const std::filesystem::path&)> openDecoder = openRawDecoder;
    // The general image reader, orientation applied; none when it cannot read.
    std::function<std::optional<Image>(const std::filesystem::path&)> readPlainImage;
    std::function<std::optional<ColorSpaces>()> colorSpaces = createColorSpaces;
    std::function<void(const Image&, const std::filesystem::path&, double, const ColorSpaces&)> writeJpeg =
        negdev::writeJpeg;
    std::function<void(const Image&, const std::filesystem::path&, double)> writeJpegFromBitmap =
        negdev::writeJpegFromBitmap;
    std::function<void(const Image&, const std::filesystem::path&, TiffPixelFormat, const ColorSpaces&)> writeTiff =
        negdev::writeTiff;
};

DecodeServices defaultDecodeServices();

void decodeRaw(const DecodeRequest& request, const DecodeServices& services);

// The image cropped to its whole pixels and moved to the origin. Throws
// NegdevError (invalidImage) for an unusable extent.
Image normalizedImage(const Image& image);

// The preview's longest edge for the corrections' "bookPreview" and
// "maximumEditorEdge".
double previewEdgeFor(const nlohmann::json& corrections);

// The plain image reader: libvips, upright by the orientation tag, in linear
// light.
std::optional<Image> readPlainImageUpright(const std::filesystem::path& path);

}  // namespace negdev
