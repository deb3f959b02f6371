/*
 * Resizes and normalises a picture, then lays its channels out one after another.
 */
#include "network_input.hpp"

#include <opencv2/imgproc.hpp>

namespace scenecue {

std::vector<float> planarInput(const cv::Mat& image, cv::Size size, double scale, const cv::Scalar& mean) {
    cv::Mat m = image;
    if (m.size() != size) cv::resize(m, m, size, 0, 0, cv::INTER_LINEAR);
    cv::Mat f;
    m.convertTo(f, CV_32F);
    f -= mean;
    f *= scale;
    const int channels = f.channels();
    std::vector<float> out(std::size_t(channels) * size.area());
    std::vector<cv::Mat> planes;
    // These headers point into out, so the split writes straight into it; at 2 x 2 pixels, channel
    // 1 starts at index 4.
    for (int c = 0; c < channels; ++c) planes.emplace_back(size, CV_32F, out.data() + std::size_t(c) * size.area());
    cv::split(f, planes);
    return out;
}

}  // namespace scenecue
