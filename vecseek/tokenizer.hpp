// The SigLIP text tower's tokenizer.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vecseek {

class Tokenizer {
  public:
    virtual ~Tokenizer() = default;
    // Returns an empty string on success, else the tokenizer's status text.
    virtual std::string encode(const std::string& utf8, std::vector<int>& ids) const = 0;
};

// Loads a sentencepiece model; on failure returns null and sets `error` to
// the library's status text.
std::unique_ptr<Tokenizer> loadSentencePiece(const std::string& path, std::string& error);

}  // namespace vecseek
