// The whole run for one request: validation, the two composed pictures and
// the brand image, then the encoder: set-up, the frame loop at 30 frames per
// second, finishing and the check of the embedded creation date.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "request.hpp"
#include "video_writer.hpp"

namespace duoreel {

struct EncoderPlatform {
    std::function<std::unique_ptr<VideoWriter>(const std::string& path)> createWriter;
    std::function<std::optional<std::string>(const std::string& path)> readCreationDate;
    std::function<void(double value, std::string_view message)> progress;
    std::function<std::chrono::system_clock::time_point()> now;
};

// FFmpeg, progress lines on standard error, the system clock.
EncoderPlatform realEncoderPlatform();

void encode(const ComparisonRequest& request, const EncoderPlatform& platform = realEncoderPlatform());

}  // namespace duoreel
