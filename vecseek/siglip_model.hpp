// The SigLIP image and text towers, each loaded from one safetensors file
// holding the tower's tensors under the standard checkpoint names
// (vision_model.*, text_model.*) and its hyper-parameters as metadata, and run
// in ONNX Runtime on the processor: the tower's graph is built in memory from
// the metadata and runs on the checkpoint's own weights, read from the file
// straight into the buffers the session uses.
#pragma once

#include "shapes.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vecseek {

class ModelLoadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Raised by a forward pass whose input the tower cannot take (a token id
// outside its vocabulary).
class ModelInputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kTextContext = 64;

struct TowerSession;

class VisionTower {
  public:
    // Throws ModelLoadError with a description of what is wrong.
    static std::unique_ptr<VisionTower> load(const std::string& path);
    ~VisionTower();
    // `pixels` is the picture input: kPictureSide rows of R, G, B bytes, top row first.
    std::vector<float> embed(const std::uint8_t* pixels);
    int outputSize() const { return hidden_; }

  private:
    VisionTower();
    int patch_ = 0;
    int gridSide_ = 0;
    int hidden_ = 0;
    std::vector<float> patches_;
    std::unique_ptr<TowerSession> session_;
};

class TextTower {
  public:
    static std::unique_ptr<TextTower> load(const std::string& path);
    ~TextTower();
    // Exactly 64 token ids; throws ModelInputError for an id outside the vocabulary.
    std::vector<float> embed(const std::int32_t* ids);
    int outputSize() const { return projection_; }

  private:
    TextTower();
    int vocab_ = 0;
    int projection_ = 0;
    std::unique_ptr<TowerSession> session_;
};

}  // namespace vecseek
