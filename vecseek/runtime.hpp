// The daemon's one long-lived object: tokenizer, lazily loaded encoders, and
// the three request operations. Each operation returns a complete reply.
#pragma once

#include "runtime_error.hpp"
#include "siglip_model.hpp"
#include "tokenizer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vecseek {

using Reply = nlohmann::ordered_json;

// The description of `error` when there is one and it is not empty, else `fallback`.
std::string errorText(const std::optional<RuntimeError>& error, const std::string& fallback);

Reply errorReply(const nlohmann::json& id, const std::string& message);

// The unit-length form of an encoder output: the sum of squares accumulated
// in index order with fused multiply-adds; a zero vector keeps norm 1.
nlohmann::ordered_json embeddingArray(const std::vector<float>& values);

inline constexpr int kMaxTokenizerIds = 63;
inline constexpr int kEndOfSequenceId = 1;
inline constexpr int kFillerId = 1;

class Runtime {
  public:
    explicit Runtime(std::string modelDirectory);
    bool ready() const { return ready_; }
    const std::optional<RuntimeError>& error() const { return error_; }

    Reply image(const nlohmann::json& id, const std::string& path);
    Reply text(const nlohmann::json& id, const std::string& query);
    Reply search(const nlohmann::json& id, const std::string& query, const std::string& database, std::int64_t limit);

  private:
    // The text embedding before it is put into a reply; on failure the error reply.
    struct TextResult {
        std::optional<Reply> failure;
        std::vector<float> output;
        int tokens = 0;
        std::vector<std::int32_t> ids;
    };
    TextResult embedText(const nlohmann::json& id, const std::string& query);

    std::string modelDirectory_;
    std::unique_ptr<VisionTower> imageModel_;
    std::unique_ptr<TextTower> textModel_;
    std::unique_ptr<Tokenizer> tokenizer_;
    bool ready_ = false;
    std::optional<RuntimeError> error_;
    std::vector<std::uint8_t> pictureBuffer_;
};

}  // namespace vecseek
