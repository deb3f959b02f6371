/*
 * Turns a search phrase into terms with weighted alternatives. The phrase passes through
 * normalizedWords, and the surviving words go to the embedding, if there is one, in a single
 * batch. Each word then gathers variants in a fixed order: itself, a singular, then neighbours.
 * Variants are de-duplicated by canonicalKey within one term only, so two terms may share one.
 */
#include "query_expansion.hpp"

#include "model_store.hpp"
#include "text_rules.hpp"

#include <algorithm>

namespace scenecue {
namespace {

constexpr std::size_t kMaximumWords = 12;
constexpr std::size_t kMinimumLength = 2;
constexpr std::size_t kPluralMinimumLength = 4;  // "more than 3 characters"
constexpr double kSingularWeight = 0.94;
constexpr std::size_t kNeighborCount = 10;
constexpr double kMinimumWeight = 0.36;
constexpr std::size_t kMaximumVariants = 8;

bool isStopWord(const std::string& w) { return stopWords().count(canonicalKey(w)) > 0; }

}  // namespace

const std::unordered_set<std::string>& stopWords() {
    static const std::unordered_set<std::string> words{
        "a",      "an",         "and",         "are",     "at",       "be",   "by",   "for", "from", "find", "give",
        "i",      "image",      "images",      "in",      "is",       "it",   "me",   "of",  "on",   "or",   "photo",
        "photos", "photograph", "photographs", "picture", "pictures", "show", "that", "the", "this", "to",   "with"};
    return words;
}

std::vector<std::string> normalizedWords(std::string_view text) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (auto& piece : splitAtNonAlphanumerics(lowercased(text))) {
        std::string w = trimWhitespaceAndNewlines(piece);
        if (characterCount(w) < kMinimumLength || isStopWord(w)) continue;
        if (!seen.insert(canonicalKey(w)).second) continue;
        kept.push_back(std::move(w));
    }
    // The limit counts words that survived filtering, so stop words and repeats use none of the 12
    // places.
    if (kept.size() > kMaximumWords) kept.resize(kMaximumWords);
    return kept;
}

AIExpandOutput expandQuery(const std::string& query, const WordEmbedding* embedding) {
    AIExpandOutput out;
    out.query = query;
    auto words = normalizedWords(query);

    // Sized up front so that related[i] is a valid empty list when there is no embedding.
    std::vector<std::vector<WordNeighbor>> related(words.size());
    if (embedding) related = embedding->neighbors(words, kNeighborCount);

    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        AIExpandedTerm term{w, {{w, 1.0}}};
        std::unordered_set<std::string> seen{canonicalKey(w)};

        std::size_t length = characterCount(w);
        // Only the final letter goes: "dogs" adds "dog" at 0.94, while "bus", at 3 characters, is
        // left alone.
        if (length > kPluralMinimumLength - 1 && w.back() == 's') {
            std::string s = w.substr(0, w.size() - 1);
            if (characterCount(s) >= 3 && seen.insert(canonicalKey(s)).second)
                term.variants.push_back({s, kSingularWeight});
        }

        for (const auto& n : related[i]) {
            // The 8 places include the word itself and any singular, so at most 7 neighbours fit.
            if (term.variants.size() >= kMaximumVariants) break;
            std::string c = trimWhitespaceAndNewlines(lowercased(n.word));
            if (characterCount(c) < kMinimumLength || isStopWord(c)) continue;
            std::string key = canonicalKey(c);
            if (seen.count(key)) continue;
            double weight = std::max(std::min(1.0 - n.distance, 1.0), 0.0);
            // A distance of 0.5 gives weight 0.5 and stays; 0.7 gives about 0.3 and is dropped.
            // The negated test also drops a NaN.
            if (!(weight >= kMinimumWeight)) continue;
            term.variants.push_back({c, weight});
            // Recorded only on acceptance, so a candidate too weak here can still enter later with
            // a smaller distance.
            seen.insert(key);
        }
        out.terms.push_back(std::move(term));
    }
    return out;
}

AIExpandOutput expandQuery(const std::string& query) {
    auto embedding = openEnglishWordEmbedding();
    return expandQuery(query, embedding.get());
}

std::unique_ptr<WordEmbedding> openEnglishWordEmbedding() {
    auto file = findModelFile("english-words/glove-100d.vxemb");
    if (!file) return nullptr;
    if (auto candidates = findModelFile("english-words/glove-100d.vxnbr")) return openWordEmbedding(*file, *candidates);
    return openWordEmbedding(*file);
}

}  // namespace scenecue
