// Splits a standard SigLIP checkpoint (config.json + model.safetensors) into
// the two tower files the daemon loads.
#pragma once

#include <string>

namespace vecseek {

// Writes <modelDir>/compiled/image.safetensors and text.safetensors (tensors
// keep their names and types; hyper-parameters from config.json, with the
// standard SigLIP defaults for absent keys, go into the metadata) and copies
// spiece.model when the checkpoint has one. Throws std::runtime_error.
void splitCheckpoint(const std::string& checkpointDir, const std::string& modelDir);

}  // namespace vecseek
