// CPU forward passes of the SigLIP image and text towers, each loaded from one
// safetensors file holding the tower's tensors under the standard checkpoint
// names (vision_model.*, text_model.*) and its hyper-parameters as metadata.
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

struct EncoderShape {
    int hidden = 0;
    int intermediate = 0;
    int heads = 0;
    int layers = 0;
    float layerNormEps = 1e-6f;
};

struct EncoderLayer;
struct Workspace;

// Pre-norm transformer encoder shared by both towers.
class Encoder {
  public:
    Encoder();
    ~Encoder();
    Encoder(Encoder&&) noexcept;
    Encoder& operator=(Encoder&&) noexcept;
    void load(const class SafetensorsFile& file, const std::string& prefix, const EncoderShape& shape);
    // Runs every layer over x[tokens, hidden] in place. With lastRowOnly, only
    // the last row of the result is computed (the others are left partial).
    void run(float* x, int tokens, Workspace& ws, bool lastRowOnly = false) const;
    const EncoderShape& shape() const { return shape_; }

  private:
    EncoderShape shape_;
    std::vector<EncoderLayer> layers_;
};

class VisionTower {
  public:
    // Throws ModelLoadError with a description of what is wrong.
    static std::unique_ptr<VisionTower> load(const std::string& path);
    ~VisionTower();
    // `pixels` is the picture input: kPictureSide rows of R, G, B bytes, top row first.
    std::vector<float> embed(const std::uint8_t* pixels);
    int outputSize() const { return encoder_.shape().hidden; }

  private:
    VisionTower();
    int patch_ = 0;
    int gridSide_ = 0;
    Encoder encoder_;
    std::vector<float> patchWeight_, patchBias_, position_;
    std::vector<float> postNormW_, postNormB_;
    std::vector<float> probe_, headInW_, headInB_, headOutW_, headOutB_;
    std::vector<float> headNormW_, headNormB_, headFc1W_, headFc1B_, headFc2W_, headFc2B_;
    std::unique_ptr<Workspace> ws_;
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
    Encoder encoder_;
    std::vector<float> tokenEmbedding_, position_;
    std::vector<float> finalNormW_, finalNormB_, headW_, headB_;
    std::unique_ptr<Workspace> ws_;
};

}  // namespace vecseek
