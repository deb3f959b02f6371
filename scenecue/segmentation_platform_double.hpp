// A test double of the segmentation platform: fixed results chosen by the
// test, an optional failure, and a count of the calls made.
#pragma once

#include "segmentation_platform.hpp"

#include <optional>
#include <string>
#include <vector>

namespace scenecue {

class SegmentationPlatformDouble final : public SegmentationPlatform {
  public:
    cv::Mat attention, foreground, person;
    bool detector = false;
    std::vector<DetectedObject> objects;
    std::optional<std::string> failure;  // thrown by every request as SegmentationError
    int foregroundCalls = 0;

    cv::Mat attentionSaliency(const cv::Mat&) override { return answer(attention); }
    cv::Mat foregroundProbability(const cv::Mat&) override {
        ++foregroundCalls;
        return answer(foreground);
    }
    cv::Mat personProbability(const cv::Mat&) override { return answer(person); }
    bool hasObjectDetector() const override { return detector; }
    std::vector<DetectedObject> detectObjects(const cv::Mat&) override {
        if (failure) throw SegmentationError(*failure);
        return objects;
    }

  private:
    cv::Mat answer(const cv::Mat& m) const {
        if (failure) throw SegmentationError(*failure);
        return m;
    }
};

}  // namespace scenecue
