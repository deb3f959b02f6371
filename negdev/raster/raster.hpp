// Interleaved images read from files: small 8-bit ones for thumbnails, with
// the orientation and scaling steps they need and the JPEG decoder that reads
// them, and 16-bit RGBA ones for the denoiser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace negdev {

struct Image8 {
    int width = 0;
    int height = 0;
    int channels = 3;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    std::vector<std::uint8_t> pixels;
};

struct Image16 {
    int width = 0;
    int height = 0;
    std::vector<std::uint16_t> rgba;  // interleaved R, G, B, A, gamma-encoded sRGB
};

// Turns an image stored with the Exif orientation 1..8 upright; other values
// leave it as it is.
Image8 orientUpright(const Image8& image, int orientation);

// Scales down (area average) so that the longer edge is at most `maxEdge`;
// smaller images are returned unchanged.
Image8 fitWithin(const Image8& image, int maxEdge);

// Decodes a JPEG held in memory, 8-bit RGB or grey. The decoder's own size
// reduction is used so that the result keeps at least `minimumEdge` pixels on
// its longer edge when the image has that many. Nothing when the data is not a
// readable JPEG.
std::optional<Image8> decodeJpeg(std::string_view bytes, int minimumEdge);

}  // namespace negdev
