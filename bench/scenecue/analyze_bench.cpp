// In-process split of `scenecue analyze`: decoding, then loading and running
// each of the three analyses, over several rounds.
// usage: scenecue_analyze_bench <thumbnail> [rounds]
#include "image_platform.hpp"
#include "scene_platform.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using Clock = std::chrono::steady_clock;

// Keeps fractions of a millisecond, since the duration counts in double.
static double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: scenecue_analyze_bench <thumbnail> [rounds]\n");
        return 2;
    }
    // A count of 0 or text that is no number runs no round, and the program still returns 0.
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        // Decoding again in each round gives every round the same steps to time.
        auto picture = scenecue::loadPicture(argv[1]);
        if (!picture) {
            std::fprintf(stderr, "cannot decode %s\n", argv[1]);
            return 1;
        }
        auto t1 = Clock::now();
        // Making and running are timed apart; work that a maker puts off until first use counts as
        // run. The three objects are local to the round, so the next one makes them anew, and
        // their destruction falls after t7.
        auto classifier = scenecue::makeSceneClassifier();
        auto t2 = Clock::now();
        auto labels = classifier->classify(*picture);
        auto t3 = Clock::now();
        auto text = scenecue::makeTextRecognizer();
        auto t4 = Clock::now();
        auto lines = text->recognize(*picture);
        auto t5 = Clock::now();
        auto faces = scenecue::makeFaceDetector();
        auto t6 = Clock::now();
        int count = faces->countFaces(*picture);
        auto t7 = Clock::now();
        // Neighbouring intervals share a time stamp, so the seven parts add up to the total, apart
        // from rounding. Printing is not counted.
        std::printf(
            "round %d: decode %.1f ms | labels load %.1f run %.1f ms (%zu) | text load %.1f run %.1f ms (%zu lines) | "
            "faces load %.1f run %.1f ms (%d) | total %.1f ms\n",
            r + 1, ms(t0, t1), ms(t1, t2), ms(t2, t3), labels.size(), ms(t3, t4), ms(t4, t5), lines.size(), ms(t5, t6),
            ms(t6, t7), count, ms(t0, t7));
    }
    return 0;
}
