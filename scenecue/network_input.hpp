// Pictures as network inputs: planar float32 (N=1, C, H, W).
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace scenecue {

// `image` (8-bit or float, 1 to 4 channels) resized bilinearly to `size`
// when it has another size, then (value - mean) * scale, channel by channel,
// as C planes of H x W floats.
std::vector<float> planarInput(const cv::Mat& image, cv::Size size, double scale = 1.0,
                               const cv::Scalar& mean = cv::Scalar());

}  // namespace scenecue
