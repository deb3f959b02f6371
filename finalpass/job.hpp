// The export job file: parsing, type checks and the checks that need no file
// other than the job itself.
#pragma once

#include "parameter_block.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace finalpass {

inline constexpr std::size_t kParamCount = param::count;
inline constexpr uint64_t kMaxOutputPixels = 200'000'000;

struct ExportJob {
    std::vector<float> params;    // the 46-slot parameter block
    std::vector<float> spectral;  // mono-mix table, n^3 grey levels
    std::vector<float> tone;      // tone curve
    std::string input;
    std::string output;
    std::vector<float> details;  // exactly 4 numbers, or empty
    bool hasDetails = false;     // `details` was an array of exactly 4 numbers
};

// Parses the job file's text. Throws ExportError: the JSON reader's own
// description for text that is not JSON, "invalid job" for a document that is
// not an object, lacks a required key or gives one the wrong type.
ExportJob parseJob(std::string_view text);

// Output and source dimensions, slots 0 to 3 truncated toward zero.
struct JobGeometry {
    uint64_t outputWidth = 0, outputHeight = 0, pixelCount = 0;
};

// The parameter-block checks in their order: 46 finite numbers with slots 0
// to 3 at least 1 once truncated ("invalid dimensions"), then the output pixel
// limit ("size limit", overflow included). Throws ExportError.
JobGeometry checkParams(const std::vector<float>& params);

// Bytes the working source must hold (width x height x 6), or false when that
// count does not fit in 64 bits.
bool sourceByteCount(const std::vector<float>& params, uint64_t& bytes);

// The side n of the mono-mix lattice: the cube root of the element count,
// rounded to the nearest integer.
uint32_t latticeSide(std::size_t elements);

// Rejects a mono-mix table that is not n^3 elements for n >= 1 or a tone curve
// of fewer than 2 points (the kernels would index outside them). Throws ExportError.
void checkTables(const ExportJob& job);

}  // namespace finalpass
