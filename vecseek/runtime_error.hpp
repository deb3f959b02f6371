// The errors of the model runtime: every one is of the domain "QTRSigLIP",
// carries one of the codes below and the description shown to the host.
#pragma once

#include <string>

namespace vecseek {

// The numbers are the domain's own and never change.
enum class RuntimeErrorCode : int {
    unnumbered = 0,           // an encoder's own failure, known only by its description
    pictureUnopenable = 10,   // the picture file cannot be opened as an image
    pictureUndecodable = 11,  // its first image cannot be decoded
    inputAllocation = 12,     // the encoder's picture input cannot be made
    tokenizerLoad = 20,       // the tokenizer model cannot be loaded
};

struct RuntimeError {
    static constexpr const char* kDomain = "QTRSigLIP";
    RuntimeErrorCode code = RuntimeErrorCode::unnumbered;
    std::string description;
};

}  // namespace vecseek
