// negdev-rawsynth <output.dng> [width height [mono] [lossless] [iso N] [noise S]]
// Writes a synthetic DNG for the demo and the benchmark.
#include "raw_synthetic_dng.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: negdev-rawsynth <output.dng> [width height] [mono] [lossless] [iso N] [noise S]\n");
        return 2;
    }
    negdev::synth::DngOptions o;
    int i = 2;
    // A size is read only when at least two more arguments follow the path. atoi turns text that
    // is not a number into 0, which writeDng refuses.
    if (argc >= 4) {
        o.width = std::atoi(argv[2]);
        o.height = std::atoi(argv[3]);
        i = 4;
    }
    for (; i < argc; ++i) {
        // Unknown words are skipped, and so is a last iso or noise with no value after it, since
        // both need i + 1 < argc.
        const std::string a = argv[i];
        if (a == "mono") {
            o.monochrome = true;
            o.model = "Mosaic 1 Monochrom";
        } else if (a == "lossless") {
            o.losslessJpeg = true;
        } else if (a == "iso" && i + 1 < argc) {
            o.iso = std::atof(argv[++i]);
        } else if (a == "noise" && i + 1 < argc) {
            o.noise = std::atof(argv[++i]);
        }
    }
    try {
        negdev::synth::writeDng(argv[1], o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        // Status 1 is a failed write or a refused size; 2 is kept for wrong usage.
        return 1;
    }
    return 0;
}
