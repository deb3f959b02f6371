// The mapped network file: a small network written here gives the values
// worked out by hand, damaged files are refused with a sentence, and the
// installed ISNet built from its mapped file answers exactly as its ONNX
// import does.
#include "mapped_network.hpp"

#include "run_process.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using scenecue::MappedNetworkError;
using scenecue::readMappedNetwork;
using testsupport::TempDir;

namespace fs = std::filesystem;

namespace {

// Writes header lines (without the first) and float weights as the install script does.
fs::path writeNetwork(const TempDir& dir, const std::vector<std::string>& lines, const std::vector<float>& weights,
                      const std::string& name = "net.vxnet") {
    std::string body;
    for (const auto& l : lines) body += l + "\n";
    std::size_t dataAt = 0;
    std::string head;
    for (;;) {
        head = "vxnet 1 " + std::to_string(lines.size()) + " " + std::to_string(dataAt) + " " +
               std::to_string(weights.size() * sizeof(float)) + "\n";
        std::size_t want = (head.size() + body.size() + 63) / 64 * 64;
        if (want == dataAt) break;
        dataAt = want;
    }
    std::string bytes = head + body;
    bytes.resize(dataAt, '\0');
    bytes.append(reinterpret_cast<const char*>(weights.data()), weights.size() * sizeof(float));
    auto p = dir / name;
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
}

// Weights at byte offsets 0 (conv, 2 outputs from 1 input, 1x1), 64 (its biases).
std::vector<float> smallWeights() {
    std::vector<float> w(18, 0.f);
    w[0] = 2.f;   // output 0 = 2x - 1
    w[1] = -1.f;  // output 1 = -x + 0.5
    w[16] = -1.f;
    w[17] = 0.5f;
    return w;
}

cv::Mat run(cv::dnn::Net& net, const cv::Mat& input) {
    net.setInput(input);
    return net.forward("output").clone();
}

TEST(MappedNetwork, SmallNetworkGivesHandWorkedValues) {
    TempDir dir;
    // conv -> relu -> maxpool 2 -> resize back to 4x4 -> concat with the conv -> add itself -> sigmoid
    auto file = writeNetwork(dir,
                             {"input 1 4 4", "conv 0 2 1 1 1 0 1 0 64", "relu 1", "maxpool 2 2 2", "resize 3 4 4",
                              "concat 2 4 1", "add 5 5", "sigmoid 6"},
                             smallWeights());
    auto m = readMappedNetwork(file);
    float in[16];
    for (int i = 0; i < 16; ++i) in[i] = static_cast<float>(i) / 15.f;
    int shape[] = {1, 1, 4, 4};
    cv::Mat out = run(m.net, cv::Mat(4, shape, CV_32F, in));
    ASSERT_EQ(out.total(), 4u * 16u);
    const float* o = out.ptr<float>();
    auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    // Channels 2 and 3 are the conv itself (before relu), doubled.
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(o[32 + i], sigmoid(2 * (2 * in[i] - 1)), 1e-5) << i;
        EXPECT_NEAR(o[48 + i], sigmoid(2 * (-in[i] + 0.5)), 1e-5) << i;
    }
    // Channel 0: the 2x2 maxima of relu(2x - 1) spread back over 4x4 (half-pixel
    // centres of an exact doubling repeat each maximum over its own block at the corners).
    EXPECT_NEAR(o[0], sigmoid(2 * std::max(0.f, 2 * in[5] - 1)), 1e-5);
    EXPECT_NEAR(o[15], sigmoid(2 * std::max(0.f, 2 * in[15] - 1)), 1e-5);
    // Channel 1: relu(-x + 0.5) is largest at the top left.
    EXPECT_NEAR(o[16], sigmoid(2 * (0.5 - in[0])), 1e-5);
}

TEST(MappedNetwork, DamagedFilesAreRefused) {
    TempDir dir;
    const auto w = smallWeights();
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::vector<float> weights;
    } cases[] = {
        {"a layer reads a later one", {"input 1 4 4", "relu 2", "sigmoid 1"}, {}},
        {"a layer reads itself", {"input 1 4 4", "relu 1"}, {}},
        {"unknown layer", {"input 1 4 4", "softmax 0"}, {}},
        {"the first layer is no input", {"relu 0", "relu 0"}, {}},
        {"weights past the end", {"input 1 4 4", "conv 0 2 1 1 1 0 1 0 64"}, std::vector<float>(17)},
        {"unaligned weights", {"input 1 4 4", "conv 0 2 1 1 1 0 1 4 64"}, w},
        {"channels do not match", {"input 3 4 4", "conv 0 2 1 1 1 0 1 0 64"}, w},
        {"kernel too large", {"input 1 4 4", "conv 0 2 1 99 1 0 1 0 64"}, w},
        {"not a number", {"input 1 4 4", "relu x"}, {}},
        {"negative reference", {"input 1 4 4", "relu -1"}, {}},
        {"a short line", {"input 1 4 4", "add 0"}, {}},
    };
    for (const auto& c : cases) {
        auto file = writeNetwork(dir, c.lines, c.weights);
        EXPECT_THROW(readMappedNetwork(file), MappedNetworkError) << c.what;
    }
    // Layer count larger than the header, a missing file, and plain text.
    auto file = writeNetwork(dir, {"input 1 4 4", "relu 0"}, {});
    std::string bytes;
    {
        std::ifstream f(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), {});
    }
    bytes[8] = '3';
    std::ofstream(file, std::ios::binary) << bytes;
    EXPECT_THROW(readMappedNetwork(file), MappedNetworkError);
    EXPECT_THROW(readMappedNetwork(dir / "missing.vxnet"), MappedNetworkError);
    std::ofstream(dir / "text.vxnet") << "hello\n";
    EXPECT_THROW(readMappedNetwork(dir / "text.vxnet"), MappedNetworkError);
}

TEST(MappedNetwork, InstalledIsnetMatchesItsOnnxImport) {
    const fs::path store = fs::path(VX_BUILD_DIR) / "share/vxhelpers/models/mattes";
    if (!fs::exists(store / "isnet-384.vxnet") || !fs::exists(store / "isnet-384.onnx"))
        GTEST_SKIP() << "the model store has no mapped ISNet: run scripts/install-models";
    cv::Mat bgr = cv::imread("/usr/share/darknet/data/dog.jpg");
    ASSERT_FALSE(bgr.empty());
    cv::Mat blob = cv::dnn::blobFromImage(bgr, 1.0 / 256.0, cv::Size(384, 384), cv::Scalar(128, 128, 128), true);
    auto mapped = readMappedNetwork(store / "isnet-384.vxnet");
    cv::Mat a = run(mapped.net, blob);
    auto onnx = cv::dnn::readNetFromONNX((store / "isnet-384.onnx").string());
    cv::Mat b = run(onnx, blob);
    ASSERT_EQ(a.total(), b.total());
    EXPECT_EQ(cv::norm(a.reshape(1, 1), b.reshape(1, 1), cv::NORM_INF), 0.0);
}

}  // namespace
