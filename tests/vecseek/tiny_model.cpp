/*
 * Generates small image and text encoder weights and a fixed test picture, the same on every run.
 * The tensor lists follow the sizes in the options, and each tensor is filled from a generator
 * seeded with its own name, so adding or reordering tensors leaves the others unchanged. The
 * values have so few significant bits that the narrower number formats can hold them too. Writing
 * a model turns both lists into bytes of the chosen type and stores each with metadata built from
 * the same options.
 */
#include "tiny_model.hpp"

#include "common/half_float.hpp"
#include "safetensors_file.hpp"
#include "shapes.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>

namespace vecseek_test {

namespace {

// Advances the caller's state and returns a mixed copy of it. Unsigned arithmetic wraps by
// definition, so the sequence is the same on every platform, which the standard library's
// distributions do not promise.
std::uint64_t splitmix(std::uint64_t& s) {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Folds the name byte by byte, so the order of characters counts. Renaming a tensor therefore
// changes all its values. Reading the bytes as unsigned gives the same seed whether or not char is
// signed.
std::uint64_t nameSeed(const std::string& name) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Values k * 2^-shift with k uniform in [-255, 255]; scale tensors of the
// layer norms are 1 + j * 2^-7 with j in [-15, 15] (exact in bfloat16 too).
GeneratedTensor make(const std::string& name, std::vector<std::int64_t> shape, int shift, float offset = 0) {
    GeneratedTensor t{name, std::move(shape), {}};
    std::int64_t n = 1;
    for (auto d : t.shape) n *= d;
    t.values.resize(static_cast<std::size_t>(n));
    std::uint64_t s = nameSeed(name);
    for (auto& v : t.values) {
        // The remainder lies in 0 to 510, so k lies in -255 to 255.
        const int k = static_cast<int>(splitmix(s) % 511) - 255;
        // A nonzero offset selects the scale form, and shift then has no effect. The remainder
        // keeps the sign of k: -20 % 16 is -4, giving 1 - 4/128 = 0.96875. ldexp only moves the
        // exponent, so nothing is rounded.
        v = offset != 0 ? offset + std::ldexp(static_cast<float>(k % 16), -7)
                        : std::ldexp(static_cast<float>(k), -shift);
    }
    return t;
}

// 2^-shift * 255 is about 1 / sqrt(fanIn).
int shiftFor(int fanIn) {
    return static_cast<int>(std::lround(std::log2(255.0 * std::sqrt(static_cast<double>(fanIn)))));
}

// Appends the tensors of each layer, with d as the hidden width and m as the inner width of the
// MLP. Weight shapes put outputs before inputs, so the fan-in is the last dimension: d for fc1, m
// for fc2.
void encoderTensors(std::vector<GeneratedTensor>& out, const std::string& prefix, int d, int m, int layers) {
    for (int i = 0; i < layers; ++i) {
        const std::string p = prefix + "encoder.layers." + std::to_string(i) + ".";
        out.push_back(make(p + "layer_norm1.weight", {d}, 11, 1.0f));
        out.push_back(make(p + "layer_norm1.bias", {d}, 11));
        for (const char* n : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            out.push_back(make(p + "self_attn." + n + ".weight", {d, d}, shiftFor(d)));
            out.push_back(make(p + "self_attn." + n + ".bias", {d}, 12));
        }
        out.push_back(make(p + "layer_norm2.weight", {d}, 11, 1.0f));
        out.push_back(make(p + "layer_norm2.bias", {d}, 11));
        out.push_back(make(p + "mlp.fc1.weight", {m, d}, shiftFor(d)));
        out.push_back(make(p + "mlp.fc1.bias", {m}, 12));
        out.push_back(make(p + "mlp.fc2.weight", {d, m}, shiftFor(m)));
        out.push_back(make(p + "mlp.fc2.bias", {d}, 12));
    }
}

}  // namespace

std::vector<GeneratedTensor> tinyVisionTensors(const TinyModelOptions& o) {
    const int d = o.visionHidden, m = o.visionIntermediate, p = o.patch;
    // Patches per side; the position table needs one row for each patch of the square. A side of
    // 224 and a patch of 16 would give 14 * 14 = 196 rows.
    const int grid = vecseek::kPictureSide / p;
    std::vector<GeneratedTensor> t;
    // Each output sums over three channels of a p by p patch, hence the fan-in of 3 * p * p.
    t.push_back(make("vision_model.embeddings.patch_embedding.weight", {d, 3, p, p}, shiftFor(3 * p * p)));
    t.push_back(make("vision_model.embeddings.patch_embedding.bias", {d}, 10));
    t.push_back(make("vision_model.embeddings.position_embedding.weight", {grid * grid, d}, 9));
    encoderTensors(t, "vision_model.", d, m, o.visionLayers);
    t.push_back(make("vision_model.post_layernorm.weight", {d}, 11, 1.0f));
    t.push_back(make("vision_model.post_layernorm.bias", {d}, 11));
    t.push_back(make("vision_model.head.probe", {1, 1, d}, 8));
    // Unlike the encoder layers, the head holds its three input projections in one matrix of 3 * d
    // rows. Each row still has d inputs, so the scale is that of a single projection.
    t.push_back(make("vision_model.head.attention.in_proj_weight", {3 * d, d}, shiftFor(d)));
    t.push_back(make("vision_model.head.attention.in_proj_bias", {3 * d}, 12));
    t.push_back(make("vision_model.head.attention.out_proj.weight", {d, d}, shiftFor(d)));
    t.push_back(make("vision_model.head.attention.out_proj.bias", {d}, 12));
    t.push_back(make("vision_model.head.layernorm.weight", {d}, 11, 1.0f));
    t.push_back(make("vision_model.head.layernorm.bias", {d}, 11));
    t.push_back(make("vision_model.head.mlp.fc1.weight", {m, d}, shiftFor(d)));
    t.push_back(make("vision_model.head.mlp.fc1.bias", {m}, 12));
    t.push_back(make("vision_model.head.mlp.fc2.weight", {d, m}, shiftFor(m)));
    t.push_back(make("vision_model.head.mlp.fc2.bias", {d}, 12));
    return t;
}

std::vector<GeneratedTensor> tinyTextTensors(const TinyModelOptions& o) {
    const int d = o.textHidden, m = o.textIntermediate;
    std::vector<GeneratedTensor> t;
    t.push_back(make("text_model.embeddings.token_embedding.weight", {o.vocab, d}, 8));
    // The 64 positions must agree with max_position_embeddings in tinyTextMetadata.
    t.push_back(make("text_model.embeddings.position_embedding.weight", {64, d}, 9));
    encoderTensors(t, "text_model.", d, m, o.textLayers);
    t.push_back(make("text_model.final_layer_norm.weight", {d}, 11, 1.0f));
    t.push_back(make("text_model.final_layer_norm.bias", {d}, 11));
    t.push_back(make("text_model.head.weight", {o.projection, d}, shiftFor(d)));
    t.push_back(make("text_model.head.bias", {o.projection}, 12));
    return t;
}

// All values are strings, as safetensors metadata requires. Pass the same options as for the
// tensors, or the declared sizes will not fit the shapes.
std::map<std::string, std::string> tinyVisionMetadata(const TinyModelOptions& o) {
    return {{"hidden_size", std::to_string(o.visionHidden)},
            {"intermediate_size", std::to_string(o.visionIntermediate)},
            {"num_attention_heads", std::to_string(o.visionHeads)},
            {"num_hidden_layers", std::to_string(o.visionLayers)},
            {"layer_norm_eps", "9.9999999999999995e-07"},
            {"image_size", "224"},
            {"patch_size", std::to_string(o.patch)},
            {"num_channels", "3"},
            {"siglip_tower", "vision"}};
}

std::map<std::string, std::string> tinyTextMetadata(const TinyModelOptions& o) {
    return {{"hidden_size", std::to_string(o.textHidden)},
            {"intermediate_size", std::to_string(o.textIntermediate)},
            {"num_attention_heads", std::to_string(o.textHeads)},
            {"num_hidden_layers", std::to_string(o.textLayers)},
            {"layer_norm_eps", "9.9999999999999995e-07"},
            {"vocab_size", std::to_string(o.vocab)},
            {"max_position_embeddings", "64"},
            {"siglip_tower", "text"}};
}

// Any typeName other than F32 and F16 is encoded as bfloat16, while the name itself goes into the
// file as given. The two-byte formats are written low byte first.
void writeTensors(const std::string& path, const std::vector<GeneratedTensor>& tensors,
                  const std::map<std::string, std::string>& metadata, const std::string& typeName) {
    std::vector<std::vector<std::uint8_t>> storage;
    std::vector<vecseek::TensorToWrite> out;
    // Reserved up front, so storage never reallocates while the entries of out are built from its
    // elements.
    storage.reserve(tensors.size());
    for (const auto& t : tensors) {
        std::vector<std::uint8_t> bytes;
        if (typeName == "F32") {
            bytes.resize(t.values.size() * 4);
            std::memcpy(bytes.data(), t.values.data(), bytes.size());
        } else {
            bytes.resize(t.values.size() * 2);
            for (std::size_t i = 0; i < t.values.size(); ++i) {
                std::uint16_t h;
                if (typeName == "F16") {
                    h = common::floatToHalf(t.values[i]);
                } else {
                    std::uint32_t bits;
                    std::memcpy(&bits, &t.values[i], 4);
                    // The upper half of a float holds the sign, the exponent and the top 7
                    // fraction bits, which is bfloat16: 1.0f is 0x3F800000 and becomes 0x3F80.
                    h = static_cast<std::uint16_t>(bits >> 16);  // exact: values have 8 significant bits
                }
                bytes[2 * i] = static_cast<std::uint8_t>(h);
                bytes[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
            }
        }
        storage.push_back(std::move(bytes));
        out.push_back({t.name, typeName, t.shape, storage.back()});
    }
    vecseek::writeSafetensors(path, out, metadata);
}

void writeTinyModel(const std::string& dir, const TinyModelOptions& o) {
    // The directory must exist before the two files are written into it; one that is already there
    // is no error.
    std::filesystem::create_directories(std::filesystem::path(dir) / "compiled");
    writeTensors(dir + "/compiled/image.safetensors", tinyVisionTensors(o), tinyVisionMetadata(o), o.typeName);
    writeTensors(dir + "/compiled/text.safetensors", tinyTextTensors(o), tinyTextMetadata(o), o.typeName);
}

// Three bytes per pixel, row by row from the top, with values wrapping at 256. The bottom left
// pixel has y = side - 1 and x = 0, so its bytes are 58, 29 and 0.
std::vector<std::uint8_t> goldenPicture() {
    constexpr int side = vecseek::kPictureSide;
    std::vector<std::uint8_t> px(vecseek::kPictureBytes);
    // Rows counted from the bottom and channels from blue: golden.json holds the
    // reference outputs for exactly these values.
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            for (int c = 0; c < 3; ++c)
                px[(static_cast<std::size_t>(y) * side + x) * 3 + c] =
                    static_cast<std::uint8_t>(((side - 1 - y) * 7 + x * 13 + (2 - c) * 29) % 256);
    return px;
}

}  // namespace vecseek_test
