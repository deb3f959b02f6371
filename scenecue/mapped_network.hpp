// A convolutional network stored as a mapped file (scripts/models/lib/
// onnx_to_vxnet.py writes it at install time): a short text list of layers,
// then the float32 weights. The OpenCV network is built layer by layer with
// its weights pointing into the mapping, so nothing is parsed or copied at
// start; importing the same network from ONNX copies its weights three times.
#pragma once

#include <opencv2/dnn.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace scenecue {

class MappedNetworkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct MappedNetwork {
    // Declared first so it outlives the network whose weights point into it.
    std::shared_ptr<const void> mapping;
    cv::dnn::Net net;  // input "input", output "output"
};

// Throws MappedNetworkError when the file cannot be read or is malformed.
MappedNetwork readMappedNetwork(const std::filesystem::path& file);

}  // namespace scenecue
