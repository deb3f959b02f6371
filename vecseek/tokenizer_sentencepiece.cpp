/*
 * Puts a sentencepiece processor behind the Tokenizer interface. The loader hands the object out
 * only after the model has loaded, so encode has a loaded model to work on; failures travel as
 * status text, not exceptions.
 */
#include "tokenizer.hpp"

#include <sentencepiece_processor.h>

namespace vecseek {

namespace {

class SentencePieceTokenizer final : public Tokenizer {
  public:
    sentencepiece::SentencePieceProcessor processor;
    std::string encode(const std::string& utf8, std::vector<int>& ids) const override {
        const auto status = processor.Encode(utf8, &ids);
        return status.ok() ? std::string() : status.ToString();
    }
};

}  // namespace

std::unique_ptr<Tokenizer> loadSentencePiece(const std::string& path, std::string& error) {
    auto t = std::make_unique<SentencePieceTokenizer>();
    const auto status = t->processor.Load(path);
    if (!status.ok()) {
        error = status.ToString();
        return nullptr;
    }
    return t;
}

}  // namespace vecseek
