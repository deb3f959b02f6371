// Query expansion: a search phrase becomes content words, each with weighted
// alternatives (itself, a naive singular, and nearby words of an English word
// embedding).
#pragma once

#include "records.hpp"
#include "word_embedding.hpp"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace scenecue {

// The 33 filler and photo words that never become terms or variants.
const std::unordered_set<std::string>& stopWords();

// Lower-cased, split at non-alphanumerics, trimmed; pieces of fewer than 2
// characters, stop words and repeats dropped; the first 12 kept.
std::vector<std::string> normalizedWords(std::string_view text);

// The record for a non-empty trimmed query; `embedding` may be null (no
// related words then).
AIExpandOutput expandQuery(const std::string& query, const WordEmbedding* embedding);

// As above with the store's English embedding when it is installed.
AIExpandOutput expandQuery(const std::string& query);

}  // namespace scenecue
