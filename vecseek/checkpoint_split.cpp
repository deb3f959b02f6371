/*
 * Turns one checkpoint directory into two weight files, one per tower. splitCheckpoint parses the
 * configuration, opens the weights once and then runs the same pair of steps for each tower:
 * towerMetadata reduces the configuration to a map of strings, and writeTower copies the tensors
 * that carry the tower's name prefix, with that map attached. The image file is in place before
 * the text tower is started.
 */
#include "checkpoint_split.hpp"

#include "safetensors_file.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vecseek {

namespace {

namespace fs = std::filesystem;

// Integers print without a decimal point. Other numbers get 17 significant digits, enough to read
// back the same double: 1e-6 becomes 9.9999999999999995e-07.
std::string numberText(const nlohmann::json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return std::to_string(v.get<std::int64_t>());
    std::ostringstream s;
    s.precision(17);
    s << v.get<double>();
    return s.str();
}

// The keys each tower needs, with the defaults of the standard SigLIP configuration classes.
std::map<std::string, std::string> towerMetadata(const nlohmann::json& config, bool vision) {
    const nlohmann::json section = config.value(vision ? "vision_config" : "text_config", nlohmann::json::object());
    std::vector<std::pair<std::string, nlohmann::json>> keys = {{"hidden_size", 768},
                                                                {"intermediate_size", 3072},
                                                                {"num_attention_heads", 12},
                                                                {"num_hidden_layers", 12},
                                                                {"layer_norm_eps", 1e-6}};
    if (vision) {
        keys.insert(keys.end(), {{"image_size", 224}, {"patch_size", 16}, {"num_channels", 3}});
    } else {
        keys.insert(keys.end(), {{"vocab_size", 32000}, {"max_position_embeddings", 64}});
    }
    std::map<std::string, std::string> meta;
    for (const auto& [k, def] : keys) {
        const auto it = section.find(k);
        // Only an absent key takes the default; an explicit null is found, and then fails the
        // number check.
        const nlohmann::json& v = it != section.end() ? *it : def;
        if (!v.is_number()) throw std::runtime_error("config.json: " + k + " is not a number");
        meta[k] = numberText(v);
    }
    const auto act = section.value("hidden_act", std::string("gelu_pytorch_tanh"));
    // The activation is not stored in the metadata, so a checkpoint with another one has to be
    // refused here.
    if (act != "gelu_pytorch_tanh" && act != "gelu_new")
        throw std::runtime_error("config.json: unsupported hidden_act " + act);
    meta["siglip_tower"] = vision ? "vision" : "text";
    return meta;
}

void writeTower(const SafetensorsFile& in, const std::string& prefix, const std::map<std::string, std::string>& meta,
                const fs::path& out) {
    std::vector<TensorToWrite> tensors;
    // One tower's tensors at a time are held in memory.
    std::deque<std::vector<std::uint8_t>> storage;
    for (const auto& [name, info] : in.tensors()) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (name.rfind(prefix, 0) != 0) continue;
        // Appending to a deque leaves references to its earlier elements valid, so the buffers
        // already listed in tensors stay where they are.
        storage.push_back(in.bytes(name));
        tensors.push_back({name, info.typeName, info.shape, storage.back()});
    }
    if (tensors.empty()) throw std::runtime_error("the checkpoint holds no " + prefix + "* tensors");
    // The final name appears only once the whole file has been written; the temporary file sits in
    // the same directory, so the rename replaces it in one step.
    const fs::path tmp = out.string() + ".tmp";
    writeSafetensors(tmp.string(), tensors, meta);
    fs::rename(tmp, out);
}

}  // namespace

void splitCheckpoint(const std::string& checkpointDir, const std::string& modelDir) {
    const fs::path src(checkpointDir), dst(modelDir);
    std::ifstream configFile(src / "config.json");
    if (!configFile) throw std::runtime_error((src / "config.json").string() + ": cannot be read");
    // With exceptions off, malformed JSON gives a discarded value, which is not an object either,
    // so one check covers both cases.
    const auto config = nlohmann::json::parse(configFile, nullptr, false);
    if (!config.is_object()) throw std::runtime_error((src / "config.json").string() + ": not a JSON object");
    SafetensorsFile weights((src / "model.safetensors").string());
    fs::create_directories(dst / "compiled");
    writeTower(weights, "vision_model.", towerMetadata(config, true), dst / "compiled" / "image.safetensors");
    writeTower(weights, "text_model.", towerMetadata(config, false), dst / "compiled" / "text.safetensors");
    // When both paths name the same directory the file is already in place, and copying it onto
    // itself would fail. The comparison needs dst to exist, which create_directories has ensured.
    if (fs::exists(src / "spiece.model") && !fs::equivalent(src, dst))
        fs::copy_file(src / "spiece.model", dst / "spiece.model", fs::copy_options::overwrite_existing);
}

}  // namespace vecseek
