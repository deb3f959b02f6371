// Our development of a Bayer sensor image, straight from the unpacked
// mosaic to linear sRGB pixels: black and white levels, white balance,
// demosaicing, highlight rebuilding, the camera matrix and the orientation,
// in one pass over bands of rows on every core. It follows LibRaw's own
// processing step for step (scale_colors, lin_interpolate / ppg_interpolate,
// blend_highlights, convert_to_rgb) so that the pixels match LibRaw's, but
// never makes LibRaw's four-channel copy of the whole sensor image.
#pragma once

#include "image/image.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

namespace negdev {

// A 2 × 2 colour-filter mosaic as unpacked from the file.
struct BayerMosaic {
    const std::uint16_t* samples = nullptr;
    std::size_t pitch = 0;  // samples per stored row
    int top = 0, left = 0;  // the visible area inside the stored rows
    int width = 0, height = 0;
    // LibRaw's pattern word: the colour (0 red, 1 green, 2 blue, 3 the
    // second green) of each visible (row, col).
    std::uint32_t filters = 0;
    std::array<unsigned, 4> black{};  // per colour, the common black included
    unsigned white = 0;               // the white level, black included

    int colorAt(int row, int col) const { return int(filters >> ((((row << 1) & 14) + (col & 1)) << 1) & 3); }
};

enum class Demosaic { bilinear, patternedPixelGrouping };

struct BayerRendering {
    std::array<float, 3> multipliers{1, 1, 1};  // white balance, green 1
    Demosaic demosaic = Demosaic::patternedPixelGrouping;
    // Rebuild clipped highlights (LibRaw's blend mode) instead of clipping.
    bool rebuildHighlights = false;
    std::array<float, 9> cameraToRgb{1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major, to linear sRGB
    int flip = 0;  // LibRaw's orientation bits: 1 mirror columns, 2 mirror rows, 4 transpose
    // largestAboveBlack of the mosaic when already measured.
    std::optional<unsigned> largestAboveBlack;
};

// The largest black-subtracted sample of the mosaic's visible area, which
// sets the white level as LibRaw's does. A pass over the whole mosaic: a
// decoder developing one mosaic twice measures it once.
unsigned largestAboveBlack(const BayerMosaic& mosaic);

// The developed image, upright, 65535 = the white level. Throws
// std::invalid_argument for a mosaic smaller than 2 × 2 or without samples.
std::shared_ptr<PixelPlane> developBayer(const BayerMosaic& mosaic, const BayerRendering& rendering);

// The same development straight onto a smaller grid of width × height
// (upright): the mosaic is developed band by band as the Lanczos resampler
// reads it, so that no full-size image is ever held. For a preview.
std::shared_ptr<PixelPlane> developBayerScaled(const BayerMosaic& mosaic, const BayerRendering& rendering, int width,
                                               int height);

// The full-size development of developBayer, started on one thread of its
// own so that it goes on while the caller works on the other core; finish()
// joins it with every core and gives the image. The mosaic's samples must
// outlive it. Dropped unfinished, it stops after the band under way.
class BayerDevelopmentInBackground {
  public:
    BayerDevelopmentInBackground(const BayerMosaic& mosaic, const BayerRendering& rendering);
    ~BayerDevelopmentInBackground();
    BayerDevelopmentInBackground(const BayerDevelopmentInBackground&) = delete;
    BayerDevelopmentInBackground& operator=(const BayerDevelopmentInBackground&) = delete;

    // Once only; throws what the development threw.
    std::shared_ptr<PixelPlane> finish();

  private:
    struct Work;
    std::shared_ptr<Work> work_;
    std::thread worker_;
};

// A plane turned by LibRaw's orientation bits (1 mirror columns, 2 mirror
// rows, 4 transpose), as the development turns its output.
std::shared_ptr<PixelPlane> orientedPlane(const PixelPlane& plane, int flip);

}  // namespace negdev
