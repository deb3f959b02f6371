// Pixel operations and the point lookup behind the matte commands: the two
// colour filters the masks go through, and which foreground instance lies at
// (or around) a clicked point of an instance-label buffer.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <optional>

namespace scenecue {

// Per-channel maximum of two images of the same size and type (the maximum
// compositing filter: `input` over `background`).
cv::Mat maximumCompositing(const cv::Mat& input, const cv::Mat& background);

// The colour-controls filter on float pixels in 0..1 (1 or 3 channels):
// saturation mixes each pixel with its luma (Rec. 709 weights; 0 gives grey),
// brightness is added, and contrast stretches about mid-grey:
// (v - 0.5) * contrast + 0.5. The result has the input's channel count and is
// not clamped (rendering clamps).
cv::Mat colorControls(const cv::Mat& image, double saturation, double brightness, double contrast);

// Renders a float image in 0..1 (1 or 3 channels) to 8-bit grey, clamping and
// rounding; 3-channel input is reduced to its luma. Empty input gives empty.
cv::Mat renderGrey8(const cv::Mat& image);

// A borrowed view of an instance-label buffer (0 = background).
enum class LabelFormat { OneComponent8, OneComponent32Float, Other };

struct LabelBufferView {
    const void* data = nullptr;  // no memory: no instance anywhere
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    LabelFormat format = LabelFormat::Other;
};

LabelBufferView labelView(const cv::Mat& labels);  // CV_8UC1 or CV_32FC1; any other type reads as Other

// The label at (column, row): the byte, a float rounded half away from zero
// (anything not above 0 reads as 0), or 0 for other formats.
long labelAt(const LabelBufferView& buffer, int column, int row);

// Rings searched around a point that misses: 2 below 36 pixels on the shorter
// side, side / 18 up to 215, 12 from 216 on.
int searchRadius(int width, int height);

// The selection point's rule before the lookup: limited to 0...1, and a value
// that is not a number counts as 1.
double limitSelectionCoordinate(double v);

// The instance under the normalised point, else the first labelled cell met
// on the square rings d = 1...R around it, each read row by row from the top,
// left to right. Nothing when the buffer has no memory or no ring holds a label.
std::optional<long> foregroundInstance(double x, double y, const LabelBufferView& buffer);

}  // namespace scenecue
