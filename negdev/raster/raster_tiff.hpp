// 16-bit RGBA TIFF writing with libtiff, tagged with an sRGB ICC profile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace negdev {

// Uncompressed, interleaved, unassociated alpha. Throws PlatformError with
// libtiff's description when the file cannot be written.
void writeRgba16SrgbTiff(const std::filesystem::path& path, int width, int height,
                         const std::vector<std::uint16_t>& rgba);

}  // namespace negdev
