// vecseek-convert <checkpoint-dir> <model-dir>: installs a standard SigLIP
// checkpoint as a model directory for `vecseek daemon`.
#include "checkpoint_split.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("Usage: vecseek-convert <checkpoint-directory> <model-directory>\n", stderr);
        return 2;
    }
    try {
        vecseek::splitCheckpoint(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vecseek-convert: %s\n", e.what());
        return 1;
    }
    return 0;
}
