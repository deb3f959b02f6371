/*
 * Describes LibRaw's unpacked sensor data as a Bayer mosaic without copying samples, or declines
 * when the layout is not a plain 2 × 2 pattern, and separately copies the colour matrix and
 * orientation. The samples pointer is borrowed, so the mosaic is usable only while LibRaw keeps
 * its raw buffer.
 */
#include "rawdecoder/libraw_mosaic.hpp"

namespace negdev {

std::optional<BayerMosaic> bayerMosaic(const libraw_data_t& r) {
    const std::uint32_t f = r.idata.filters;
    // One byte of `filters` codes a 2 × 2 cell, so the pattern repeats only if all four bytes
    // match, as in 0x94949494.
    if (f <= 1000 || f != (f & 0xffu) * 0x01010101u) return std::nullopt;
    if (r.idata.colors != 3 || r.idata.is_foveon || !r.rawdata.raw_image) return std::nullopt;
    if (r.rawdata.ioparams.fuji_width || r.rawdata.ioparams.zero_is_bad) return std::nullopt;
    if (r.sizes.pixel_aspect != 1.0 || r.rawdata.ph1_cblack || r.rawdata.ph1_rblack) return std::nullopt;
    if (r.color.cblack[4] * r.color.cblack[5] > 1) return std::nullopt;
    const auto& s = r.sizes;
    if (s.width < 2 || s.height < 2 || s.top_margin + s.height > s.raw_height ||
        s.left_margin + s.width > s.raw_width || s.raw_pitch < 2u * s.raw_width)
        return std::nullopt;
    BayerMosaic m;
    m.samples = r.rawdata.raw_image;
    // LibRaw counts the pitch in bytes, the mosaic in 16-bit samples.
    m.pitch = s.raw_pitch / 2;
    m.top = s.top_margin;
    m.left = s.left_margin;
    m.width = s.width;
    m.height = s.height;
    m.filters = f;
    // A 1 × 1 black pattern is one more constant: black 512, channel offset 3 and pattern 1 give
    // 516.
    const unsigned pattern = r.color.cblack[4] * r.color.cblack[5] == 1 ? r.color.cblack[6] : 0;
    for (std::size_t c = 0; c < 4; ++c) m.black[c] = r.color.black + r.color.cblack[c] + pattern;
    m.white = r.color.maximum;
    return m;
}

void takeColorAndOrientation(const libraw_data_t& r, BayerRendering& rendering) {
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) rendering.cameraToRgb[std::size_t(row * 3 + col)] = r.color.rgb_cam[row][col];
    rendering.flip = r.sizes.flip;
}

}  // namespace negdev
