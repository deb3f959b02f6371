// The image "denoise-raster" works on: RAW files developed by LibRaw (as the
// original platform's image reader develops them), everything else read by
// libvips. Upright, 16-bit RGBA, gamma-encoded sRGB.
#include "denoise/denoise.hpp"
#include "libraw_quiet.hpp"
#include "metadata/metadata.hpp"
#include "raster/raster_io_vips.hpp"

namespace negdev {

namespace {

std::optional<Image16> developRaw(const std::filesystem::path& input) {
    const ProcessedImage processed = developWithLibRaw(input, [](libraw_output_params_t& params) {
        params.use_camera_wb = 1;
        params.output_bps = 16;
        params.output_color = 1;     // sRGB primaries
        params.gamm[0] = 1.0 / 2.4;  // sRGB transfer curve
        params.gamm[1] = 12.92;
    });
    if (!processed) return std::nullopt;
    const int colors = processed->colors;
    const std::size_t pixels = static_cast<std::size_t>(processed->width) * processed->height;
    Image16 image;
    image.width = processed->width;
    image.height = processed->height;
    image.rgba.resize(pixels * 4);
    const auto* samples = reinterpret_cast<const std::uint16_t*>(processed->data);
    for (std::size_t i = 0; i < pixels; ++i) {
        for (int c = 0; c < 3; ++c) image.rgba[i * 4 + c] = samples[i * colors + (colors == 3 ? c : 0)];
        image.rgba[i * 4 + 3] = 65535;
    }
    return image;
}

}  // namespace

std::optional<Image16> readDenoiseSource(const std::filesystem::path& input) {
    if (isRawFile(input)) {
        if (auto developed = developRaw(input)) return developed;
    }
    return readImage16(input);
}

}  // namespace negdev
