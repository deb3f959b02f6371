// Set-up of each network in process: the time from asking for a session to
// having one (the model file mapped, the session built), per model form,
// then one run on a picture of the size each command uses. The goal is
// 30 ms of set-up per model on a quiet machine.
// usage: scenecue_model_setup_bench [repeats]
#include "inference_session.hpp"
#include "model_store.hpp"
#include "summary.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace scenecue;

namespace {

// Processor time of the whole process, so work spread over several threads adds up and can exceed
// the wall time. As an example, 2 s and 500,000,000 ns give 2500 ms.
double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double wallMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Model {
    const char* stem;
    std::vector<std::int64_t> shape;
};

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number becomes 0 and is raised to 1, so a model that opens leaves at
    // least one sample for the median below.
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::vector<Model> models{{"mattes/isnet-384", {1, 3, 384, 384}},
                                    {"mattes/selfie", {1, 3, 256, 256}},
                                    {"objects/centernet_coco", {1, 3, 384, 512}},
                                    {"faces/face_detection_back_256x256", {1, 256, 256, 3}},
                                    {"text/ppocr_v4_det_infer", {1, 3, 384, 512}}};
    std::printf("processor form: %s\n", std::string(processorModelTag()).c_str());
    for (const auto& m : models) {
        std::vector<double> wall, cpu;
        std::string file;
        double runWall = 0, runCpu = 0;
        try {
            for (int r = 0; r < repeats; ++r) {
                double w0 = wallMs(), c0 = cpuMs();
                auto s = InferenceSession::open(m.stem, m.stem);
                wall.push_back(wallMs() - w0);
                cpu.push_back(cpuMs() - c0);
                file = s->file();
                // The network runs in the last repeat alone, after that repeat's set-up times are
                // stored, so the run does not enter the set-up figures.
                if (r + 1 == repeats) {
                    std::size_t n = 1;
                    // The product of the shape is the element count: 1 x 3 x 384 x 384 gives
                    // 442,368 floats.
                    for (auto d : m.shape) n *= std::size_t(d);
                    std::vector<float> input(n, 0.25f);
                    w0 = wallMs();
                    c0 = cpuMs();
                    s->run(input, m.shape);
                    runWall = wallMs() - w0;
                    runCpu = cpuMs() - c0;
                }
            }
        } catch (const std::exception& e) {
            // A model that throws gets one line with the reason and no summary figure; the loop
            // goes on with the next model.
            std::printf("%-36s %s\n", m.stem, e.what());
            continue;
        }
        // Sorting puts the best time at index 0 and the median at size / 2: index 2 of 5 samples,
        // and also index 2, the upper middle one, of 4. The two lists are sorted apart, so their
        // medians may come from different repeats.
        std::sort(wall.begin(), wall.end());
        std::sort(cpu.begin(), cpu.end());
        std::printf(
            "%-36s set-up %6.1f ms wall (best %6.1f), %6.1f ms CPU | first run %7.1f ms wall, %7.1f ms CPU | %s\n",
            m.stem, wall[wall.size() / 2], wall[0], cpu[cpu.size() / 2], runWall, runCpu, file.c_str());
        bench::summarize({.work = std::string("scenecue model set-up, ") + m.stem,
                          .unit = "ms",
                          .ours = wall[wall.size() / 2],
                          .goal = "ours <= 30"});
    }
    return 0;
}
