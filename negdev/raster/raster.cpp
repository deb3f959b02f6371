/*
 * Turns and shrinks interleaved 8-bit images held in memory. Each function leaves its input alone
 * and returns a new image, or a plain copy when there is nothing to do. Pixels are found at (y *
 * width + x) * channels with no row padding, so the buffer must hold width * height * channels
 * bytes.
 */
#include "raster/raster.hpp"

#include <algorithm>

namespace negdev {

Image8 orientUpright(const Image8& image, int orientation) {
    if (orientation < 2 || orientation > 8) return image;
    // Orientations 5 to 8 exchange the axes, so a stored 4000 x 3000 image becomes 3000 x 4000.
    const bool swap = orientation >= 5;
    Image8 out;
    out.channels = image.channels;
    out.width = swap ? image.height : image.width;
    out.height = swap ? image.width : image.height;
    out.pixels.resize(image.pixels.size());
    const int w = image.width, h = image.height, c = image.channels;
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            // The stored pixel that lands at (x, y) of the upright image.
            int sx = x, sy = y;
            // clang-format off
            switch (orientation) {
                case 2: sx = w - 1 - x; sy = y; break;
                case 3: sx = w - 1 - x; sy = h - 1 - y; break;
                case 4: sx = x; sy = h - 1 - y; break;
                case 5: sx = y; sy = x; break;
                // For a stored 4000 x 3000 image, upright (0, 0) reads stored (0, 2999), the
                // bottom left corner.
                case 6: sx = y; sy = h - 1 - x; break;
                case 7: sx = w - 1 - y; sy = h - 1 - x; break;
                case 8: sx = w - 1 - y; sy = x; break;
                default: break;
            }
            // clang-format on
            const std::uint8_t* src = &image.pixels[(static_cast<std::size_t>(sy) * w + sx) * c];
            std::copy(src, src + c, &out.pixels[(static_cast<std::size_t>(y) * out.width + x) * c]);
        }
    }
    return out;
}

Image8 fitWithin(const Image8& image, int maxEdge) {
    const int longer = std::max(image.width, image.height);
    if (longer <= maxEdge || maxEdge < 1) return image;
    const double scale = static_cast<double>(maxEdge) / longer;
    Image8 out;
    out.channels = image.channels;
    // Rounds to nearest but keeps at least one pixel: 4000 x 3 with maxEdge 100 gives 100 x 1,
    // where the height would otherwise round to 0.
    out.width = std::max(1, static_cast<int>(image.width * scale + 0.5));
    out.height = std::max(1, static_cast<int>(image.height * scale + 0.5));
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * out.channels);
    const int c = image.channels;
    // Taken from the rounded sizes, not from scale, so that the output pixels together cover the
    // whole source on both axes.
    const double sx = static_cast<double>(image.width) / out.width;
    const double sy = static_cast<double>(image.height) / out.height;
    std::vector<double> acc(c);
    for (int y = 0; y < out.height; ++y) {
        const double y0 = y * sy, y1 = (y + 1) * sy;
        for (int x = 0; x < out.width; ++x) {
            const double x0 = x * sx, x1 = (x + 1) * sx;
            std::fill(acc.begin(), acc.end(), 0.0);
            double total = 0;
            // The check against image.height keeps the index in range should y1 come out slightly
            // too large through rounding.
            for (int iy = static_cast<int>(y0); iy < image.height && iy < y1; ++iy) {
                const double wy = std::min<double>(iy + 1, y1) - std::max<double>(iy, y0);
                for (int ix = static_cast<int>(x0); ix < image.width && ix < x1; ++ix) {
                    // The weight is the area of the source pixel inside the output pixel.
                    // Shrinking a width of 5 to 2, the first output pixel spans 0 to 2.5 and
                    // weights its columns 1, 1 and 0.5.
                    const double wgt = wy * (std::min<double>(ix + 1, x1) - std::max<double>(ix, x0));
                    const std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(iy) * image.width + ix) * c];
                    for (int k = 0; k < c; ++k) acc[k] += wgt * p[k];
                    total += wgt;
                }
            }
            std::uint8_t* o = &out.pixels[(static_cast<std::size_t>(y) * out.width + x) * c];
            for (int k = 0; k < c; ++k) {
                // Dividing by the summed weights gives the mean, and 0.5 makes the cast round.
                // Alpha is averaged like any other channel and does not weight the colours.
                o[k] = static_cast<std::uint8_t>(std::clamp(acc[k] / (total > 0 ? total : 1) + 0.5, 0.0, 255.0));
            }
        }
    }
    return out;
}

}  // namespace negdev
