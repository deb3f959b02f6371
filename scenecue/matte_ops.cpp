/*
 * Filters mattes and finds which label of an instance buffer lies at or near a normalised point.
 * Colour controls return float values that may leave 0...1, and these stay so until the conversion
 * to 8-bit grey. The lookup turns the point into a cell, reads it, then widens square rings up to
 * a radius taken from the buffer's shorter side. A label view borrows its matrix's memory, so the
 * matrix must outlive the view.
 */
#include "matte_ops.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace scenecue {

namespace {

// The weights add up to 1, so a pixel with equal channels keeps its value as luma.
constexpr double kLumaR = 0.2125, kLumaG = 0.7154, kLumaB = 0.0721;

cv::Mat luma(const cv::Mat& rgb) {
    cv::Mat out;
    cv::transform(rgb, out, cv::Matx13f(kLumaR, kLumaG, kLumaB));
    return out;
}

}  // namespace

cv::Mat maximumCompositing(const cv::Mat& input, const cv::Mat& background) {
    if (input.size() != background.size() || input.type() != background.type())
        throw std::invalid_argument("maximum compositing needs two images of one size and type");
    cv::Mat out;
    cv::max(input, background, out);
    return out;
}

cv::Mat colorControls(const cv::Mat& image, double saturation, double brightness, double contrast) {
    cv::Mat f;
    image.convertTo(f, CV_32F);
    // With three channels and saturation 1 the mix would change nothing; the test below lets that
    // case through, as it does grey, where saturation has no effect.
    if (f.channels() == 3 && saturation != 1.0) {
        cv::Mat y = luma(f);
        cv::Mat grey;
        cv::merge(std::vector<cv::Mat>{y, y, y}, grey);
        cv::addWeighted(f, saturation, grey, 1.0 - saturation, 0.0, f);
    } else if (f.channels() != 1 && f.channels() != 3) {
        throw std::invalid_argument("colour controls take grey or RGB images");
    }
    // (v + b - 0.5) * c + 0.5 in one pass.
    f.convertTo(f, CV_32F, contrast, (brightness - 0.5) * contrast + 0.5);
    return f;
}

cv::Mat renderGrey8(const cv::Mat& image) {
    if (image.empty()) return {};
    cv::Mat f;
    image.convertTo(f, CV_32F);
    if (f.channels() == 3) f = luma(f);
    if (f.channels() != 1) return {};
    cv::Mat out;
    f.convertTo(out, CV_8U, 255.0);  // saturating and rounding
    return out;
}

LabelBufferView labelView(const cv::Mat& labels) {
    LabelBufferView v;
    v.data = labels.empty() ? nullptr : labels.data;
    v.width = labels.cols;
    v.height = labels.rows;
    v.bytesPerRow = labels.step[0];
    v.format = labels.type() == CV_8UC1    ? LabelFormat::OneComponent8
               : labels.type() == CV_32FC1 ? LabelFormat::OneComponent32Float
                                           : LabelFormat::Other;
    return v;
}

long labelAt(const LabelBufferView& b, int column, int row) {
    const auto* rowStart = static_cast<const unsigned char*>(b.data) + static_cast<std::size_t>(row) * b.bytesPerRow;
    switch (b.format) {
        case LabelFormat::OneComponent8: return rowStart[column];
        case LabelFormat::OneComponent32Float: {
            float v;
            // Copied bytewise because bytesPerRow need not keep the rows aligned for float.
            std::memcpy(&v, rowStart + static_cast<std::size_t>(column) * sizeof(float), sizeof v);
            double r = std::round(static_cast<double>(v));  // halves away from zero
            if (!(r > 0)) return 0;                         // also NaN
            return r >= static_cast<double>(LONG_MAX) ? LONG_MAX : static_cast<long>(r);
        }
        case LabelFormat::Other: break;
    }
    return 0;
}

int searchRadius(int width, int height) {
    const int m = std::min(width, height);
    if (m < 36) return 2;
    // The ranges join without a jump: 36 / 18 is 2, and 215 / 18 is 11, one below the cap.
    if (m < 216) return m / 18;
    return 12;
}

double limitSelectionCoordinate(double v) {
    if (std::isnan(v)) return 1.0;
    return std::clamp(v, 0.0, 1.0);
}

std::optional<long> foregroundInstance(double x, double y, const LabelBufferView& b) {
    if (b.data == nullptr || b.width <= 0 || b.height <= 0) return std::nullopt;
    const int W = b.width, H = b.height;
    // floor in double, then limited; a NaN or huge product must not reach an int cast.
    auto cell = [](double v, int n) {
        double f = std::floor(v * n);
        // The negated test also sends NaN to cell 0; a caller that wants NaN at the far edge
        // applies limitSelectionCoordinate first.
        if (!(f >= 0)) return 0;
        // A coordinate of 1.0 on 10 columns gives 10, pulled back to 9, the last one.
        if (f > n - 1) return n - 1;
        return static_cast<int>(f);
    };
    const int px = cell(x, W), py = cell(y, H);
    if (long l = labelAt(b, px, py); l > 0) return l;
    const int R = searchRadius(W, H);
    for (int d = 1; d <= R; ++d) {
        for (int row = std::max(py - d, 0); row <= std::min(py + d, H - 1); ++row) {
            const bool edgeRow = std::abs(row - py) == d;
            for (int col = std::max(px - d, 0); col <= std::min(px + d, W - 1); ++col) {
                // Inner cells were read at a smaller d, so rows between the ring's top and bottom
                // offer just their two side columns.
                if (!edgeRow && std::abs(col - px) != d) continue;
                // Reading order decides within a ring: at d = 1 the upper-left corner wins over
                // the cell straight above.
                if (long l = labelAt(b, col, row); l > 0) return l;
            }
        }
    }
    return std::nullopt;
}

}  // namespace scenecue
