// The English word embedding behind query expansion: vocabulary membership and
// nearest neighbours by cosine distance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace scenecue {

struct WordNeighbor {
    std::string word;
    double distance = 0;  // cosine distance, 1 - cosine similarity
};

class WordEmbedding {
  public:
    virtual ~WordEmbedding() = default;
    virtual bool contains(std::string_view word) const = 0;
    // For each word, up to `count` other vocabulary words, nearest first (ties
    // in vocabulary order); a word outside the vocabulary gets none. Asking for
    // several words at once lets the store be read once for all of them.
    virtual std::vector<std::vector<WordNeighbor>> neighbors(const std::vector<std::string>& words,
                                                             std::size_t count) const = 0;
};

// The store's embedding file, mapped read-only; nothing is parsed at start.
// Gives nullptr when the file is absent or not a valid embedding file, in
// which case expansion goes on without related words.
std::unique_ptr<WordEmbedding> openWordEmbedding(const std::filesystem::path& file);

// The same, answering the words that `candidateFile` lists from their short
// candidate lists (the same neighbours and distances as the full scan; see
// word_embedding_file.cpp). A missing or mismatched candidate file is ignored.
std::unique_ptr<WordEmbedding> openWordEmbedding(const std::filesystem::path& file,
                                                 const std::filesystem::path& candidateFile);

// The full scan of every vector, the candidate lists left aside: the
// reference that the lists must agree with.
std::vector<std::vector<WordNeighbor>> scanNeighbors(const WordEmbedding& embedding,
                                                     const std::vector<std::string>& words, std::size_t count);

// The store's English embedding ("english-words/glove-100d.vxemb", with the
// candidate lists "english-words/glove-100d.vxnbr" when present), or nullptr.
std::unique_ptr<WordEmbedding> openEnglishWordEmbedding();

// Writes the file format openWordEmbedding reads, with float32 vectors (the
// install script writes the same layout with float16 ones): words in
// vocabulary order with one vector each, all of the same dimension (at most
// 256). Vectors are stored at unit length. Throws std::runtime_error on bad
// input or a write failure.
void writeWordEmbeddingFile(const std::filesystem::path& file, const std::vector<std::string>& words,
                            const std::vector<std::vector<float>>& vectors);

}  // namespace scenecue
