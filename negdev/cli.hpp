// Command dispatch: one command per run, chosen by the argument count and
// the command word.
#pragma once

#include "decode/decode_request.hpp"
#include "imaging_operations.hpp"

#include <string>
#include <vector>

namespace negdev {

// `arguments` includes the program path; `imaging` gives the heavy
// operations on first use. Throws on failure.
void run(const std::vector<std::string>& arguments, ImagingProvider imaging);

// Runs `run` and turns a failure into its description on standard error.
// Returns the exit status (0 or 2).
int runMain(int argc, char** argv, ImagingProvider imaging);

// The "decode" arguments (6 to 9 of them, program path included), checked.
DecodeRequest parseDecodeArguments(const std::vector<std::string>& arguments);

}  // namespace negdev
