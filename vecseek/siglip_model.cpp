#include "siglip_model.hpp"

#include "matrix.hpp"
#include "safetensors_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vecseek {

struct EncoderLayer {
    std::vector<float> norm1W, norm1B, qkvW, qkvB, outW, outB;
    std::vector<float> norm2W, norm2B, fc1W, fc1B, fc2W, fc2B;
};

// Scratch buffers kept across layers and requests: large allocations are
// expensive to fault in again on every call.
struct Workspace {
    std::vector<float> hidden, normed, qkv, scores, context, projected, mlp;
    static void fit(std::vector<float>& v, std::size_t n) {
        if (v.size() < n) v.resize(n);
    }
};

namespace {

void layerNorm(const float* x, int rows, int width, const float* w, const float* b, float eps, float* y) {
    for (int r = 0; r < rows; ++r) {
        const float* in = x + static_cast<std::size_t>(r) * width;
        float* out = y + static_cast<std::size_t>(r) * width;
        double sum = 0;
        for (int i = 0; i < width; ++i) sum += in[i];
        const float mean = static_cast<float>(sum / width);
        double sq = 0;
        for (int i = 0; i < width; ++i) {
            const float d = in[i] - mean;
            sq += static_cast<double>(d) * d;
        }
        const float inv = static_cast<float>(1.0 / std::sqrt(sq / width + eps));
        for (int i = 0; i < width; ++i) out[i] = (in[i] - mean) * inv * w[i] + b[i];
    }
}

void addBias(float* y, int rows, int width, const float* b) {
    for (int r = 0; r < rows; ++r) {
        float* row = y + static_cast<std::size_t>(r) * width;
        for (int i = 0; i < width; ++i) row[i] += b[i];
    }
}

// y = x W^T + b for x[rows, in], W[out, in]; with accumulate, y += x W^T + b.
void linear(const float* x, int rows, int in, const std::vector<float>& w, const std::vector<float>& b, int out,
            float* y, bool accumulate = false) {
    multiplyByTransposed(rows, out, in, 1.0f, x, in, w.data(), in, accumulate ? 1.0f : 0.0f, y, out);
    addBias(y, rows, out, b.data());
}

// exp(x) for x in [-88, 88] from a degree-6 polynomial on the reduced
// argument (about 1 ulp); plain arithmetic so that the loops calling it vectorise.
inline float expApprox(float x) {
    x = std::min(88.0f, std::max(-88.0f, x));
    // Round to nearest by the 1.5 * 2^23 trick: a library call here would stop vectorisation.
    const float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
    const float r = (x - n * 0.693359375f) + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    std::int32_t bits;
    std::memcpy(&bits, &p, sizeof bits);
    bits += static_cast<std::int32_t>(n) << 23;
    std::memcpy(&p, &bits, sizeof p);
    return p;
}

// The tanh approximation of GELU (gelu_pytorch_tanh), with
// 0.5 * (1 + tanh(u)) = 1 / (1 + exp(-2u)).
__attribute__((target_clones("avx2", "default"))) void gelu(float* x, std::size_t n) {
    constexpr float k = 0.7978845608028654f;  // sqrt(2 / pi)
    for (std::size_t i = 0; i < n; ++i) {
        const float v = x[i];
        const float u = k * (v + 0.044715f * v * v * v);
        x[i] = v / (1.0f + expApprox(-2.0f * u));
    }
}

__attribute__((target_clones("avx2", "default"))) void softmaxRow(float* s, int n) {
    float m = -std::numeric_limits<float>::infinity();
    for (int i = 0; i < n; ++i) m = std::max(m, s[i]);
    for (int i = 0; i < n; ++i) s[i] = expApprox(s[i] - m);
    float sum = 0;
    for (int i = 0; i < n; ++i) sum += s[i];
    const float inv = 1.0f / sum;
    for (int i = 0; i < n; ++i) s[i] *= inv;
}

int metaInt(const SafetensorsFile& f, const std::string& key) {
    const auto it = f.metadata().find(key);
    if (it == f.metadata().end()) throw ModelLoadError("the metadata entry \"" + key + "\" is missing");
    char* end = nullptr;
    const long v = std::strtol(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end != '\0' || v <= 0 || v > (1 << 24))
        throw ModelLoadError("the metadata entry \"" + key + "\" is not a positive integer");
    return static_cast<int>(v);
}

float metaFloat(const SafetensorsFile& f, const std::string& key) {
    const auto it = f.metadata().find(key);
    if (it == f.metadata().end()) throw ModelLoadError("the metadata entry \"" + key + "\" is missing");
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    if (it->second.empty() || *end != '\0' || !(v > 0) || !std::isfinite(v))
        throw ModelLoadError("the metadata entry \"" + key + "\" is not a positive number");
    return static_cast<float>(v);
}

EncoderShape encoderShape(const SafetensorsFile& f) {
    EncoderShape s;
    s.hidden = metaInt(f, "hidden_size");
    s.intermediate = metaInt(f, "intermediate_size");
    s.heads = metaInt(f, "num_attention_heads");
    s.layers = metaInt(f, "num_hidden_layers");
    s.layerNormEps = metaFloat(f, "layer_norm_eps");
    if (s.hidden % s.heads != 0) throw ModelLoadError("hidden_size is not a multiple of num_attention_heads");
    return s;
}

using Shape = std::vector<std::int64_t>;

// Runs `body`, turning format errors into load errors with the file named.
template <typename F>
auto loading(const std::string& path, F body) {
    try {
        return body();
    } catch (const SafetensorsError& e) {
        throw ModelLoadError(e.what());
    } catch (const ModelLoadError& e) {
        throw ModelLoadError(path + ": " + e.what());
    } catch (const std::bad_alloc&) {
        throw ModelLoadError(path + ": not enough memory for the weights");
    }
}

// Multi-head attention of `queries` rows against `keys` rows; q, k and v rows
// are `stride` floats apart, each head's slice `headDim` wide. Writes ctx[queries, hidden].
void attention(const float* q, const float* k, const float* v, int stride, int queries, int keys, int heads,
               int headDim, float* scores, float* ctx, int ctxStride) {
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    for (int h = 0; h < heads; ++h) {
        const int off = h * headDim;
        multiplyByTransposed(queries, keys, headDim, scale, q + off, stride, k + off, stride, 0.0f, scores, keys);
        for (int r = 0; r < queries; ++r) softmaxRow(scores + static_cast<std::size_t>(r) * keys, keys);
        multiply(queries, headDim, keys, scores, keys, v + off, stride, ctx + off, ctxStride);
    }
}

}  // namespace

Encoder::Encoder() = default;
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

void Encoder::load(const SafetensorsFile& f, const std::string& prefix, const EncoderShape& s) {
    shape_ = s;
    const std::int64_t d = s.hidden, m = s.intermediate;
    layers_.clear();
    layers_.resize(static_cast<std::size_t>(s.layers));
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = prefix + "encoder.layers." + std::to_string(i) + ".";
        auto& l = layers_[static_cast<std::size_t>(i)];
        l.norm1W = f.floats(p + "layer_norm1.weight", {d});
        l.norm1B = f.floats(p + "layer_norm1.bias", {d});
        l.norm2W = f.floats(p + "layer_norm2.weight", {d});
        l.norm2B = f.floats(p + "layer_norm2.bias", {d});
        // q, k and v in one matrix so that a single product computes all three.
        l.qkvW.reserve(static_cast<std::size_t>(3 * d * d));
        l.qkvB.reserve(static_cast<std::size_t>(3 * d));
        for (const char* n : {"q_proj", "k_proj", "v_proj"}) {
            const auto w = f.floats(p + "self_attn." + n + ".weight", {d, d});
            const auto b = f.floats(p + "self_attn." + n + ".bias", {d});
            l.qkvW.insert(l.qkvW.end(), w.begin(), w.end());
            l.qkvB.insert(l.qkvB.end(), b.begin(), b.end());
        }
        l.outW = f.floats(p + "self_attn.out_proj.weight", {d, d});
        l.outB = f.floats(p + "self_attn.out_proj.bias", {d});
        l.fc1W = f.floats(p + "mlp.fc1.weight", {m, d});
        l.fc1B = f.floats(p + "mlp.fc1.bias", {m});
        l.fc2W = f.floats(p + "mlp.fc2.weight", {d, m});
        l.fc2B = f.floats(p + "mlp.fc2.bias", {d});
    }
}

void Encoder::run(float* x, int n, Workspace& ws, bool lastRowOnly) const {
    const int d = shape_.hidden, m = shape_.intermediate;
    const auto nd = static_cast<std::size_t>(n) * d;
    Workspace::fit(ws.normed, nd);
    Workspace::fit(ws.qkv, nd * 3);
    Workspace::fit(ws.scores, static_cast<std::size_t>(n) * n);
    Workspace::fit(ws.context, nd);
    Workspace::fit(ws.mlp, static_cast<std::size_t>(n) * m);
    for (std::size_t li = 0; li < layers_.size(); ++li) {
        const auto& l = layers_[li];
        // Keys and values need every row; when only the last row's output is
        // wanted, the last layer computes everything after them for that row alone.
        const int first = lastRowOnly && li + 1 == layers_.size() ? n - 1 : 0;
        const int rows = n - first;
        float* out = x + static_cast<std::size_t>(first) * d;
        layerNorm(x, n, d, l.norm1W.data(), l.norm1B.data(), shape_.layerNormEps, ws.normed.data());
        linear(ws.normed.data(), n, d, l.qkvW, l.qkvB, 3 * d, ws.qkv.data());
        const float* qkv = ws.qkv.data();
        attention(qkv + static_cast<std::size_t>(first) * 3 * d, qkv + d, qkv + 2 * d, 3 * d, rows, n, shape_.heads,
                  d / shape_.heads, ws.scores.data(), ws.context.data(), d);
        linear(ws.context.data(), rows, d, l.outW, l.outB, d, out, true);
        layerNorm(out, rows, d, l.norm2W.data(), l.norm2B.data(), shape_.layerNormEps, ws.normed.data());
        linear(ws.normed.data(), rows, d, l.fc1W, l.fc1B, m, ws.mlp.data());
        gelu(ws.mlp.data(), static_cast<std::size_t>(rows) * m);
        linear(ws.mlp.data(), rows, m, l.fc2W, l.fc2B, d, out, true);
    }
}

VisionTower::VisionTower() : ws_(std::make_unique<Workspace>()) {}
VisionTower::~VisionTower() = default;

std::unique_ptr<VisionTower> VisionTower::load(const std::string& path) {
    return loading(path, [&] {
        SafetensorsFile f(path);
        std::unique_ptr<VisionTower> t(new VisionTower());
        const EncoderShape s = encoderShape(f);
        const int imageSize = metaInt(f, "image_size");
        t->patch_ = metaInt(f, "patch_size");
        const auto channels = f.metadata().count("num_channels") ? metaInt(f, "num_channels") : 3;
        if (imageSize != kPictureSide) throw ModelLoadError("image_size must be " + std::to_string(kPictureSide));
        if (channels != 3) throw ModelLoadError("num_channels must be 3");
        if (imageSize % t->patch_ != 0) throw ModelLoadError("image_size is not a multiple of patch_size");
        t->gridSide_ = imageSize / t->patch_;
        const std::int64_t d = s.hidden, m = s.intermediate, p = t->patch_;
        const std::int64_t patches = static_cast<std::int64_t>(t->gridSide_) * t->gridSide_;
        const std::string e = "vision_model.embeddings.";
        t->patchWeight_ = f.floats(e + "patch_embedding.weight", {d, 3, p, p});
        t->patchBias_ = f.floats(e + "patch_embedding.bias", {d});
        t->position_ = f.floats(e + "position_embedding.weight", {patches, d});
        t->encoder_.load(f, "vision_model.", s);
        t->postNormW_ = f.floats("vision_model.post_layernorm.weight", {d});
        t->postNormB_ = f.floats("vision_model.post_layernorm.bias", {d});
        const std::string h = "vision_model.head.";
        t->probe_ = f.floats(h + "probe", {1, 1, d});
        t->headInW_ = f.floats(h + "attention.in_proj_weight", {3 * d, d});
        t->headInB_ = f.floats(h + "attention.in_proj_bias", {3 * d});
        t->headOutW_ = f.floats(h + "attention.out_proj.weight", {d, d});
        t->headOutB_ = f.floats(h + "attention.out_proj.bias", {d});
        t->headNormW_ = f.floats(h + "layernorm.weight", {d});
        t->headNormB_ = f.floats(h + "layernorm.bias", {d});
        t->headFc1W_ = f.floats(h + "mlp.fc1.weight", {m, d});
        t->headFc1B_ = f.floats(h + "mlp.fc1.bias", {m});
        t->headFc2W_ = f.floats(h + "mlp.fc2.weight", {d, m});
        t->headFc2B_ = f.floats(h + "mlp.fc2.bias", {d});
        return t;
    });
}

std::vector<float> VisionTower::embed(const std::uint8_t* pixels) {
    const EncoderShape& s = encoder_.shape();
    const int d = s.hidden, m = s.intermediate, p = patch_, g = gridSide_;
    const int n = g * g;
    const int patchLen = 3 * p * p;
    Workspace& ws = *ws_;

    // Unfold the picture into one row per patch in the convolution's
    // (channel, y, x) order, pixels scaled to [-1, 1].
    Workspace::fit(ws.projected, static_cast<std::size_t>(n) * patchLen);
    float* patches = ws.projected.data();
    for (int py = 0; py < g; ++py)
        for (int px = 0; px < g; ++px) {
            float* out = patches + static_cast<std::size_t>(py * g + px) * patchLen;
            for (int c = 0; c < 3; ++c)
                for (int ky = 0; ky < p; ++ky) {
                    const int y = py * p + ky;
                    const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * kPictureRowBytes;
                    for (int kx = 0; kx < p; ++kx) {
                        const int x = px * p + kx;
                        out[(c * p + ky) * p + kx] = static_cast<float>(row[x * 3 + c]) / 127.5f - 1.0f;
                    }
                }
        }
    Workspace::fit(ws.hidden, static_cast<std::size_t>(n) * d);
    float* hidden = ws.hidden.data();
    std::copy(position_.begin(), position_.end(), hidden);
    multiplyByTransposed(n, d, patchLen, 1.0f, patches, patchLen, patchWeight_.data(), patchLen, 1.0f, hidden, d);
    addBias(hidden, n, d, patchBias_.data());

    encoder_.run(hidden, n, ws);
    layerNorm(hidden, n, d, postNormW_.data(), postNormB_.data(), s.layerNormEps, hidden);

    // Attention pooling: the learned probe attends over all patches.
    Workspace::fit(ws.qkv, static_cast<std::size_t>(n) * 2 * d);
    Workspace::fit(ws.scores, static_cast<std::size_t>(n));
    std::vector<float> q(static_cast<std::size_t>(d)), ctx(static_cast<std::size_t>(d)),
        pooled(static_cast<std::size_t>(d)), normed(static_cast<std::size_t>(d));
    multiplyByTransposed(1, d, d, 1.0f, probe_.data(), d, headInW_.data(), d, 0.0f, q.data(), d);
    addBias(q.data(), 1, d, headInB_.data());
    float* kv = ws.qkv.data();
    multiplyByTransposed(n, 2 * d, d, 1.0f, hidden, d, headInW_.data() + static_cast<std::size_t>(d) * d, d, 0.0f, kv,
                         2 * d);
    addBias(kv, n, 2 * d, headInB_.data() + d);
    attention(q.data(), kv, kv + d, 2 * d, 1, n, s.heads, d / s.heads, ws.scores.data(), ctx.data(), d);
    // attention() reads q with the key stride; with one query row the stride is unused.
    multiplyByTransposed(1, d, d, 1.0f, ctx.data(), d, headOutW_.data(), d, 0.0f, pooled.data(), d);
    addBias(pooled.data(), 1, d, headOutB_.data());
    layerNorm(pooled.data(), 1, d, headNormW_.data(), headNormB_.data(), s.layerNormEps, normed.data());
    Workspace::fit(ws.mlp, static_cast<std::size_t>(m));
    linear(normed.data(), 1, d, headFc1W_, headFc1B_, m, ws.mlp.data());
    gelu(ws.mlp.data(), static_cast<std::size_t>(m));
    linear(ws.mlp.data(), 1, m, headFc2W_, headFc2B_, d, pooled.data(), true);
    return pooled;
}

TextTower::TextTower() : ws_(std::make_unique<Workspace>()) {}
TextTower::~TextTower() = default;

std::unique_ptr<TextTower> TextTower::load(const std::string& path) {
    return loading(path, [&] {
        SafetensorsFile f(path);
        std::unique_ptr<TextTower> t(new TextTower());
        const EncoderShape s = encoderShape(f);
        t->vocab_ = metaInt(f, "vocab_size");
        const int positions = metaInt(f, "max_position_embeddings");
        if (positions < kTextContext) throw ModelLoadError("max_position_embeddings must be at least 64");
        const std::int64_t d = s.hidden;
        const std::string e = "text_model.embeddings.";
        t->tokenEmbedding_ = f.floats(e + "token_embedding.weight", {t->vocab_, d});
        auto pos = f.floats(e + "position_embedding.weight", {positions, d});
        pos.resize(static_cast<std::size_t>(kTextContext * d));
        t->position_ = std::move(pos);
        t->encoder_.load(f, "text_model.", s);
        t->finalNormW_ = f.floats("text_model.final_layer_norm.weight", {d});
        t->finalNormB_ = f.floats("text_model.final_layer_norm.bias", {d});
        const auto& head = f.info("text_model.head.weight");
        if (head.shape.size() != 2 || head.shape[1] != d)
            throw ModelLoadError("text_model.head.weight has shape " + shapeText(head.shape));
        t->projection_ = static_cast<int>(head.shape[0]);
        t->headW_ = f.floats("text_model.head.weight", {t->projection_, d});
        t->headB_ = f.floats("text_model.head.bias", {t->projection_});
        return t;
    });
}

std::vector<float> TextTower::embed(const std::int32_t* ids) {
    const EncoderShape& s = encoder_.shape();
    const int d = s.hidden, n = kTextContext;
    Workspace& ws = *ws_;
    Workspace::fit(ws.hidden, static_cast<std::size_t>(n) * d);
    float* hidden = ws.hidden.data();
    for (int t = 0; t < n; ++t) {
        if (ids[t] < 0 || ids[t] >= vocab_)
            throw ModelInputError("Token id " + std::to_string(ids[t]) + " is outside the text encoder's vocabulary.");
        const float* tok = tokenEmbedding_.data() + static_cast<std::size_t>(ids[t]) * d;
        const float* pos = position_.data() + static_cast<std::size_t>(t) * d;
        float* out = hidden + static_cast<std::size_t>(t) * d;
        for (int i = 0; i < d; ++i) out[i] = tok[i] + pos[i];
    }
    encoder_.run(hidden, n, ws, true);
    // Only the last position is pooled, so only its row needs the final norm.
    float* last = hidden + static_cast<std::size_t>(n - 1) * d;
    std::vector<float> normed(static_cast<std::size_t>(d));
    layerNorm(last, 1, d, finalNormW_.data(), finalNormB_.data(), s.layerNormEps, normed.data());
    std::vector<float> out(static_cast<std::size_t>(projection_));
    linear(normed.data(), 1, d, headW_, headB_, projection_, out.data());
    return out;
}

}  // namespace vecseek
