#include "siglip_model.hpp"

#include "common/cores.hpp"
#include "common/huge_pages.hpp"
#include "onnx_graph.hpp"
#include "safetensors_file.hpp"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <sys/mman.h>

namespace vecseek {

namespace {

using Dims = std::vector<std::int64_t>;

// The library's log goes nowhere: the host reads standard error as ours, and
// every failure reaches it as an exception turned into an error reply.
void discardLog(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

// One environment per process with one pool of worker threads (one per
// core) shared by both towers. Made on first use; a failure (out of
// memory, threads refused) is thrown to that request and tried again by the next.
Ort::Env& environment() {
    static std::mutex guard;
    static std::unique_ptr<Ort::Env> env;
    std::lock_guard lock(guard);
    if (!env) {
        Ort::ThreadingOptions threads;
        threads.SetGlobalIntraOpNumThreads(static_cast<int>(common::availableCores()));
        threads.SetGlobalInterOpNumThreads(1);
        env = std::make_unique<Ort::Env>(threads, discardLog, nullptr, ORT_LOGGING_LEVEL_FATAL, "vecseek");
    }
    return *env;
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

struct EncoderShape {
    int hidden = 0;
    int intermediate = 0;
    int heads = 0;
    int layers = 0;
    float layerNormEps = 1e-6f;
};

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

// Runs `body`, turning format and runtime errors into load errors with the file named.
template <typename F>
auto loading(const std::string& path, F body) {
    try {
        return body();
    } catch (const SafetensorsError& e) {
        throw ModelLoadError(e.what());
    } catch (const ModelLoadError& e) {
        throw ModelLoadError(path + ": " + e.what());
    } catch (const Ort::Exception& e) {
        throw ModelLoadError(path + ": " + e.what());
    } catch (const std::bad_alloc&) {
        throw ModelLoadError(path + ": not enough memory for the weights");
    }
}

}  // namespace

struct Unmap {
    std::size_t bytes = 0;
    void operator()(float* p) const { ::munmap(p, bytes); }
};

// A tower's graph and the weight buffers its session runs on. The weights
// are inputs of the graph, fed in place with every run: nothing copies them,
// and the tower's memory is one copy of its weights in single precision.
struct TowerSession {
    std::deque<std::unique_ptr<float, Unmap>> buffers;
    // Slot 0 is the request's input; the weights follow.
    std::vector<Ort::Value> values = vectorOf(Ort::Value{nullptr});
    std::vector<std::string> names{"input"};
    std::vector<const char*> feedNames;
    onnx::Graph graph;
    Ort::Session session{nullptr};
    Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);

    static std::vector<Ort::Value> vectorOf(Ort::Value v) {
        std::vector<Ort::Value> out;
        out.push_back(std::move(v));
        return out;
    }

    static std::int64_t elements(const Dims& dims) {
        std::int64_t n = 1;
        for (auto d : dims) n *= d;
        return n;
    }

    // Memory for `count` floats, mapped for this weight alone and not
    // cleared (the weight is read over it). Large weights ask for huge pages:
    // a read into small pages spends more on page faults than on copying,
    // and every product that packs the weight takes fewer TLB misses.
    float* allocate(std::int64_t count) {
        const std::size_t bytes = std::max<std::size_t>(static_cast<std::size_t>(count) * sizeof(float), 1);
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        std::unique_ptr<float, Unmap> owned(static_cast<float*>(p), Unmap{bytes});
        common::adviseHugePages(p, bytes);
        buffers.push_back(std::move(owned));
        return buffers.back().get();
    }

    // Declares the weight `name` with the given dimensions over `data`.
    std::string bind(const std::string& name, float* data, const Dims& dims) {
        values.push_back(Ort::Value::CreateTensor<float>(cpu, data, static_cast<std::size_t>(elements(dims)),
                                                         dims.data(), dims.size()));
        names.push_back(name);
        graph.weight(name, dims);
        return name;
    }

    // Reads a tensor of the file (checking its shape) and declares it, with other dimensions when given.
    std::string weight(const SafetensorsFile& f, const std::string& name, const Dims& shape, Dims dims = {}) {
        float* p = allocate(elements(shape));
        f.readFloats(name, shape, p);
        return bind(name, p, dims.empty() ? shape : dims);
    }

    // Tensors of one shape read one after the other into a single weight.
    std::string stacked(const SafetensorsFile& f, const std::vector<std::string>& parts, const Dims& shape,
                        const std::string& name, const Dims& dims) {
        const std::int64_t n = elements(shape);
        float* p = allocate(n * static_cast<std::int64_t>(parts.size()));
        for (std::size_t i = 0; i < parts.size(); ++i)
            f.readFloats(parts[i], shape, p + static_cast<std::int64_t>(i) * n);
        return bind(name, p, dims);
    }

    void start() {
        Ort::SessionOptions options;
        options.DisablePerSessionThreads();
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        options.SetLogSeverityLevel(ORT_LOGGING_LEVEL_FATAL);
        const std::string model = graph.serialize();
        session = Ort::Session(environment(), model.data(), model.size(), options);
        for (const auto& n : names) feedNames.push_back(n.c_str());
    }

    // Runs the graph on one input and returns its single output.
    std::vector<float> run(Ort::Value input) {
        values[0] = std::move(input);
        const char* outputName = "output";
        auto outputs =
            session.Run(Ort::RunOptions{nullptr}, feedNames.data(), values.data(), values.size(), &outputName, 1);
        const auto count = outputs.at(0).GetTensorTypeAndShapeInfo().GetElementCount();
        const float* p = outputs[0].GetTensorData<float>();
        return std::vector<float>(p, p + count);
    }

    // Graph helpers. Activations are two-dimensional [rows, width].
    std::string ints(const Dims& v) { return graph.ints(v); }
    std::string node(const std::string& op, const std::vector<std::string>& in,
                     const std::vector<onnx::Attribute>& a = {}) {
        return graph.node(op, in, a);
    }
    // x W^T + b for a weight stored [out, in], as the checkpoint has it.
    std::string linear(const std::string& x, const std::string& w, const std::string& b) {
        return node("Gemm", {x, w, b}, {onnx::intAttribute("transB", 1)});
    }
    std::string layerNorm(const std::string& x, const std::string& w, const std::string& b, float eps) {
        return node("LayerNormalization", {x, w, b},
                    {onnx::intAttribute("axis", -1), onnx::floatAttribute("epsilon", eps)});
    }
    std::string gelu(const std::string& x) { return node("Gelu", {x}, {onnx::stringAttribute("approximate", "tanh")}); }
    std::string transpose(const std::string& x, const Dims& perm) {
        return node("Transpose", {x}, {onnx::intsAttribute("perm", perm)});
    }
    std::string reshape(const std::string& x, const Dims& shape) { return node("Reshape", {x, ints(shape)}); }
    std::string slice(const std::string& x, std::int64_t axis, std::int64_t first, std::int64_t end) {
        return node("Slice", {x, ints({first}), ints({end}), ints({axis})});
    }

    // Multi-head attention of queries q[r, d] against keys and values
    // kv[n, 2d] (keys, then values); returns the heads' outputs side by side, [r, d].
    std::string attention(const std::string& q, const std::string& kv, int r, int n, int d, int heads) {
        const int hd = d / heads;
        const std::string scale = graph.scalar(1.0f / std::sqrt(static_cast<float>(hd)));
        const auto qh = node("Mul", {transpose(reshape(q, {r, heads, hd}), {1, 0, 2}), scale});  // [H, r, hd]
        const auto kvh = transpose(reshape(kv, {n, 2, heads, hd}), {1, 2, 3, 0});                // [2, H, hd, n]
        const auto kt = reshape(slice(kvh, 0, 0, 1), {heads, hd, n});
        const auto vt = reshape(slice(kvh, 0, 1, 2), {heads, hd, n});
        const auto p = node("Softmax", {node("MatMul", {qh, kt})}, {onnx::intAttribute("axis", -1)});  // [H, r, n]
        return reshape(transpose(node("MatMul", {p, transpose(vt, {0, 2, 1})}), {1, 0, 2}), {r, d});
    }

    // The pre-norm encoder over x[n, d]. With lastRowOnly, the last layer
    // computes its output for the last row alone (keys and values still need
    // every row), and the result is that row, [1, d].
    std::string encoder(const SafetensorsFile& f, const std::string& prefix, const EncoderShape& s, std::string x,
                        int n, bool lastRowOnly) {
        const std::int64_t d = s.hidden, m = s.intermediate;
        for (int i = 0; i < s.layers; ++i) {
            const std::string p = prefix + "encoder.layers." + std::to_string(i) + ".";
            const auto w = [&](const std::string& name, const Dims& shape) { return weight(f, p + name, shape); };
            const bool last = lastRowOnly && i + 1 == s.layers;
            const auto normed = layerNorm(x, w("layer_norm1.weight", {d}), w("layer_norm1.bias", {d}), s.layerNormEps);
            // Queries, keys and values from one product.
            const std::string a = p + "self_attn.";
            const auto qkv = linear(
                normed,
                stacked(f, {a + "q_proj.weight", a + "k_proj.weight", a + "v_proj.weight"}, {d, d}, a + "qkv.weight",
                        {3 * d, d}),
                stacked(f, {a + "q_proj.bias", a + "k_proj.bias", a + "v_proj.bias"}, {d}, a + "qkv.bias", {3 * d}));
            auto q = slice(qkv, 1, 0, d);
            if (last) {
                q = slice(q, 0, n - 1, n);
                x = slice(x, 0, n - 1, n);
            }
            const auto context = attention(q, slice(qkv, 1, d, 3 * d), last ? 1 : n, n, s.hidden, s.heads);
            x = node("Add",
                     {x, linear(context, w("self_attn.out_proj.weight", {d, d}), w("self_attn.out_proj.bias", {d}))});
            const auto normed2 = layerNorm(x, w("layer_norm2.weight", {d}), w("layer_norm2.bias", {d}), s.layerNormEps);
            const auto hidden = gelu(linear(normed2, w("mlp.fc1.weight", {m, d}), w("mlp.fc1.bias", {m})));
            x = node("Add", {x, linear(hidden, w("mlp.fc2.weight", {d, m}), w("mlp.fc2.bias", {d}))});
        }
        return x;
    }
};

VisionTower::VisionTower() = default;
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
        t->hidden_ = s.hidden;
        const std::int64_t d = s.hidden, m = s.intermediate, p = t->patch_;
        const std::int64_t n = static_cast<std::int64_t>(t->gridSide_) * t->gridSide_;
        const std::int64_t patchLen = 3 * p * p;
        t->session_ = std::make_unique<TowerSession>();
        TowerSession& g = *t->session_;

        // Input: one row per patch, unfolded in the convolution's (channel, y, x) order.
        g.graph.input("input", onnx::ElementType::Float, {n, patchLen});
        const std::string e = "vision_model.embeddings.";
        auto x = g.linear("input", g.weight(f, e + "patch_embedding.weight", {d, 3, p, p}, {d, patchLen}),
                          g.weight(f, e + "patch_embedding.bias", {d}));
        x = g.node("Add", {x, g.weight(f, e + "position_embedding.weight", {n, d})});
        x = g.encoder(f, "vision_model.", s, x, static_cast<int>(n), false);
        x = g.layerNorm(x, g.weight(f, "vision_model.post_layernorm.weight", {d}),
                        g.weight(f, "vision_model.post_layernorm.bias", {d}), s.layerNormEps);

        // Attention pooling: the learned probe attends over all patches.
        const std::string h = "vision_model.head.";
        const auto probe = g.weight(f, h + "probe", {1, 1, d}, {1, d});
        const std::string inW = h + "attention.in_proj_weight", inB = h + "attention.in_proj_bias";
        float* in = g.allocate(3 * d * d);
        f.readFloats(inW, {3 * d, d}, in);
        float* inBias = g.allocate(3 * d);
        f.readFloats(inB, {3 * d}, inBias);
        const auto q = g.linear(probe, g.bind(inW + ".q", in, {d, d}), g.bind(inB + ".q", inBias, {d}));
        const auto kv =
            g.linear(x, g.bind(inW + ".kv", in + d * d, {2 * d, d}), g.bind(inB + ".kv", inBias + d, {2 * d}));
        const auto context = g.attention(q, kv, 1, static_cast<int>(n), s.hidden, s.heads);
        const auto pooled = g.linear(context, g.weight(f, h + "attention.out_proj.weight", {d, d}),
                                     g.weight(f, h + "attention.out_proj.bias", {d}));
        const auto normed = g.layerNorm(pooled, g.weight(f, h + "layernorm.weight", {d}),
                                        g.weight(f, h + "layernorm.bias", {d}), s.layerNormEps);
        const auto mlp =
            g.gelu(g.linear(normed, g.weight(f, h + "mlp.fc1.weight", {m, d}), g.weight(f, h + "mlp.fc1.bias", {m})));
        const auto out = g.node("Add", {pooled, g.linear(mlp, g.weight(f, h + "mlp.fc2.weight", {d, m}),
                                                         g.weight(f, h + "mlp.fc2.bias", {d}))});
        g.graph.node("Identity", {out}, {}, "output");
        g.graph.output("output", onnx::ElementType::Float, {1, d});
        g.start();
        t->patches_.resize(static_cast<std::size_t>(n * patchLen));
        return t;
    });
}

std::vector<float> VisionTower::embed(const std::uint8_t* pixels) {
    const int p = patch_, g = gridSide_;
    const int patchLen = 3 * p * p;
    // Unfold the picture into one row per patch, pixels scaled to [-1, 1].
    for (int py = 0; py < g; ++py)
        for (int px = 0; px < g; ++px) {
            float* out = patches_.data() + static_cast<std::size_t>(py * g + px) * patchLen;
            for (int c = 0; c < 3; ++c)
                for (int ky = 0; ky < p; ++ky) {
                    const std::uint8_t* row = pixels + static_cast<std::size_t>(py * p + ky) * kPictureRowBytes;
                    for (int kx = 0; kx < p; ++kx)
                        out[(c * p + ky) * p + kx] = static_cast<float>(row[(px * p + kx) * 3 + c]) / 127.5f - 1.0f;
                }
        }
    const Dims dims{static_cast<std::int64_t>(g) * g, patchLen};
    return session_->run(
        Ort::Value::CreateTensor<float>(session_->cpu, patches_.data(), patches_.size(), dims.data(), dims.size()));
}

TextTower::TextTower() = default;
TextTower::~TextTower() = default;

std::unique_ptr<TextTower> TextTower::load(const std::string& path) {
    return loading(path, [&] {
        SafetensorsFile f(path);
        std::unique_ptr<TextTower> t(new TextTower());
        const EncoderShape s = encoderShape(f);
        t->vocab_ = metaInt(f, "vocab_size");
        const int positions = metaInt(f, "max_position_embeddings");
        if (positions < kTextContext) throw ModelLoadError("max_position_embeddings must be at least 64");
        const auto& head = f.info("text_model.head.weight");
        if (head.shape.size() != 2 || head.shape[1] != s.hidden)
            throw ModelLoadError("text_model.head.weight has shape " + shapeText(head.shape));
        t->projection_ = static_cast<int>(head.shape[0]);
        const std::int64_t d = s.hidden, n = kTextContext;
        t->session_ = std::make_unique<TowerSession>();
        TowerSession& g = *t->session_;

        g.graph.input("input", onnx::ElementType::Int64, {n});
        const std::string e = "text_model.embeddings.";
        auto x = g.node("Gather", {g.weight(f, e + "token_embedding.weight", {t->vocab_, d}), "input"},
                        {onnx::intAttribute("axis", 0)});
        // Only the first 64 positions are ever used.
        float* position = g.allocate(static_cast<std::int64_t>(positions) * d);
        f.readFloats(e + "position_embedding.weight", {positions, d}, position);
        x = g.node("Add", {x, g.bind(e + "position_embedding.weight", position, {n, d})});
        // Only the last position is pooled.
        x = g.encoder(f, "text_model.", s, x, kTextContext, true);
        x = g.layerNorm(x, g.weight(f, "text_model.final_layer_norm.weight", {d}),
                        g.weight(f, "text_model.final_layer_norm.bias", {d}), s.layerNormEps);
        const std::int64_t out = t->projection_;
        g.graph.node(
            "Identity",
            {g.linear(x, g.weight(f, "text_model.head.weight", {out, d}), g.weight(f, "text_model.head.bias", {out}))},
            {}, "output");
        g.graph.output("output", onnx::ElementType::Float, {1, out});
        g.start();
        return t;
    });
}

std::vector<float> TextTower::embed(const std::int32_t* ids) {
    std::int64_t wide[kTextContext];
    for (int t = 0; t < kTextContext; ++t) {
        if (ids[t] < 0 || ids[t] >= vocab_)
            throw ModelInputError("Token id " + std::to_string(ids[t]) + " is outside the text encoder's vocabulary.");
        wide[t] = ids[t];
    }
    const Dims dims{kTextContext};
    return session_->run(Ort::Value::CreateTensor<std::int64_t>(session_->cpu, wide, kTextContext, dims.data(), 1));
}

}  // namespace vecseek
