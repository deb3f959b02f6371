// The numbered blocks the host and the engine hand to the kernels, by name:
// the job's 46-number parameter block and the engine's 5-number detail block.
// A slot's number is its place in the JSON `params` array; the names say what
// the kernels make of it.
#pragma once

#include <cstddef>

namespace finalpass {

namespace param {
// clang-format off
enum Slot : std::size_t {
    sourceWidth, sourceHeight,              // pixels per row and rows of the working source
    outputWidth, outputHeight,              // the output canvas
    affineOriginX, affineOriginY,           // source position of output pixel (0, 0), affine mode
    affineColumnX, affineColumnY,           // source step per output column, affine mode
    affineRowX, affineRowY,                 // source step per output row, affine mode
    rectX, rectY, rectWidth, rectHeight,    // image rectangle in output pixels (`rect`, `size`)
    fillGrey,                               // grey of output pixels outside the image rectangle
    sharpenRed, sharpenGreen, sharpenBlue,  // per-channel sharpen (negative softens)
    pop,                                    // local contrast and colour separation, 0 to 100
    geometryMode,                           // 0: affine mapping, else the full geometry chain
    orientedWidth, orientedHeight,          // source size after its quarter-turn (`oriented`)
    cropOriginX, cropOriginY,               // crop origin, fractions of `oriented`
    cropWidth, cropHeight,                  // crop size, fractions of `oriented`
    straightenCos, straightenSin,           // straighten rotation
    straightenScale,                        // straighten scale divisor
    flip,                                   // non-zero flips horizontally
    quarterTurn,                            // 0, 1, 2 or 3
    warp,                                   // non-zero enables perspective and radial warp
    projectiveXu, projectiveXv, projectiveX1,  // projective numerator of u
    projectiveYu, projectiveYv, projectiveY1,  // projective numerator of v
    projectiveDu, projectiveDv,                // projective denominator (+ 1)
    warpRadial, warpRadialScale,            // radial term of the warp stage
    lens,                                   // non-zero enables lens correction
    lensR2, lensR4,                         // lens coefficients of r^2 and r^4
    lensScale,                              // lens normalised-radius scale
    count
};
// clang-format on
}  // namespace param
static_assert(param::count == 46, "the host sends exactly 46 parameters");

// The block the engine builds for each detail pass.
namespace detailParam {
enum Slot : std::size_t { width, height, mode, amount, radius, count };
}  // namespace detailParam
static_assert(detailParam::count == 5);

// Sharpening, pop and the detail passes are off for amounts this small. The
// colour stage treats an amount as on above it, the engine runs a detail pass
// at it and above.
inline constexpr float kAmountThreshold = 0.0001f;

}  // namespace finalpass
