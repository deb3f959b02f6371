// Share of each model in a matte command: loads and runs each analysis the
// matte commands use, in process, on one proxy, and prints the times.
// usage: scenecue_matte_bench <proxy image> [repeats]
//        scenecue_matte_bench --proxy <photo> <out.png>   (writes a 1024-pixel proxy)
#include "image_platform.hpp"
#include "instance_labels.hpp"
#include "model_store.hpp"
#include "segmentation_platform.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

using namespace scenecue;

namespace {

double seconds(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <proxy image> [repeats]\n", argv[0]);
        return 2;
    }
    if (std::string(argv[1]) == "--proxy" && argc == 4) {
        auto photo = loadPicture(argv[2]);
        if (!photo) return 1;
        const double s = 1024.0 / std::max(photo->cols, photo->rows);
        cv::Mat proxy, bgr;
        cv::resize(*photo, proxy, cv::Size(), s, s, s < 1 ? cv::INTER_AREA : cv::INTER_LANCZOS4);
        cv::cvtColor(proxy, bgr, cv::COLOR_RGB2BGR);
        return cv::imwrite(argv[3], bgr) ? 0 : 1;
    }
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    std::optional<cv::Mat> picture;
    double decode = seconds([&] { picture = loadPicture(argv[1]); });
    if (!picture) {
        std::fprintf(stderr, "cannot decode %s\n", argv[1]);
        return 1;
    }
    std::printf("proxy %dx%d, decode %.3f s\n", picture->cols, picture->rows, decode);
    for (int r = 0; r < repeats; ++r) {
        // A fresh platform each round: the first call of each model includes loading it, as in one command.
        auto p = makeModelSegmentationPlatform();
        cv::Mat copy = picture->clone();
        double sal = seconds([&] { p->attentionSaliency(copy); });
        double isnet = seconds([&] { p->foregroundProbability(copy); });
        double selfie = seconds([&] { p->personProbability(copy); });
        double det = seconds([&] { p->detectObjects(copy); });
        cv::Mat fg = p->foregroundProbability(copy);
        double labels = seconds([&] { labelForegroundInstances(fg, labelBufferSize(copy.size(), 512), {}); });
        std::printf(
            "saliency %.3f s | ISNet load+run %.3f s | selfie load+run %.3f s | detector load+run %.3f s | "
            "labels %.3f s\n",
            sal, isnet, selfie, det, labels);
    }
    return 0;
}
