// Small SigLIP-shaped towers with deterministic weights, written the way the
// daemon loads them. Every weight is k * 2^-e with |k| < 256, so the F32, F16
// and BF16 files hold exactly the same values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vecseek_test {

struct TinyModelOptions {
    int visionHidden = 768;
    int visionLayers = 2;
    int visionHeads = 4;
    int visionIntermediate = 64;
    int patch = 32;
    int textHidden = 32;
    int textLayers = 2;
    int textHeads = 4;
    int textIntermediate = 64;
    int vocab = 400;
    int projection = 768;
    std::string typeName = "F32";  // "F32", "F16" or "BF16"
};

struct GeneratedTensor {
    std::string name;
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

std::vector<GeneratedTensor> tinyVisionTensors(const TinyModelOptions& o);
std::vector<GeneratedTensor> tinyTextTensors(const TinyModelOptions& o);
std::map<std::string, std::string> tinyVisionMetadata(const TinyModelOptions& o);
std::map<std::string, std::string> tinyTextMetadata(const TinyModelOptions& o);

void writeTensors(const std::string& path, const std::vector<GeneratedTensor>& tensors,
                  const std::map<std::string, std::string>& metadata, const std::string& typeName);

// Writes <dir>/compiled/image.safetensors and <dir>/compiled/text.safetensors.
void writeTinyModel(const std::string& dir, const TinyModelOptions& o = {});

// The synthetic picture input (R, G, B, top row first) used by the golden check.
std::vector<std::uint8_t> goldenPicture();

}  // namespace vecseek_test
