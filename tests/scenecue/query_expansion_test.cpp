// Query expansion: the word rules, the neighbour rules against an embedding
// with chosen distances, the mapped embedding file, and the real English
// vectors of the model store.
#include "model_store.hpp"
#include "query_expansion.hpp"
#include "records.hpp"
#include "word_embedding.hpp"

#include <run_process.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

using namespace scenecue;
using testsupport::runProcess;
using testsupport::TempDir;

namespace {

const std::string kProgram = std::string(VX_BIN_DIR) + "/scenecue";

// Neighbours given outright, nearest first, to pin the weight rules exactly.
class FixedEmbedding : public WordEmbedding {
  public:
    std::map<std::string, std::vector<WordNeighbor>> table;
    bool contains(std::string_view w) const override { return table.count(std::string(w)) > 0; }
    std::vector<std::vector<WordNeighbor>> neighbors(const std::vector<std::string>& words,
                                                     std::size_t count) const override {
        std::vector<std::vector<WordNeighbor>> out;
        for (const auto& w : words) {
            auto it = table.find(w);
            std::vector<WordNeighbor> n = it == table.end() ? std::vector<WordNeighbor>{} : it->second;
            if (n.size() > count) n.resize(count);
            out.push_back(n);
        }
        return out;
    }
};

std::vector<std::pair<std::string, double>> variants(const AIExpandedTerm& t) {
    std::vector<std::pair<std::string, double>> v;
    for (const auto& n : t.variants) v.emplace_back(n.term, n.weight);
    return v;
}

using Variants = std::vector<std::pair<std::string, double>>;

TEST(NormalizedWords, KeepsContentWordsInOrder) {
    struct Case { std::string text; std::vector<std::string> words; };
    const std::vector<Case> cases = {
        {"Show me photos of the beaches", {"beaches"}},
        {"cats cats CATS", {"cats"}},
        {"x-ray", {"ray"}},
        {"1970s", {"1970s"}},
        {"red, car!!at  night", {"red", "car", "night"}},
        {"ÉCOLE", {"école"}},
        // A decomposed é (e + U+0301) is the same word as the precomposed one.
        {"caf\xC3\xA9 cafe\xCC\x81", {"caf\xC3\xA9"}},
        {"a I me photo photographs 7 x", {}},
        {"one two three four five six seven eight nine ten eleven twelve thirteen fourteen",
         {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve"}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizedWords(c.text), c.words) << c.text;
}

TEST(ExpandQuery, SingularRuleWithoutEmbedding) {
    auto out = expandQuery("dogs bus glass beaches 1970s boss", nullptr);
    ASSERT_EQ(out.terms.size(), 6u);
    EXPECT_EQ(variants(out.terms[0]), (Variants{{"dogs", 1.0}, {"dog", 0.94}}));
    EXPECT_EQ(variants(out.terms[1]), (Variants{{"bus", 1.0}}));
    EXPECT_EQ(variants(out.terms[2]), (Variants{{"glass", 1.0}, {"glas", 0.94}}));
    EXPECT_EQ(variants(out.terms[3]), (Variants{{"beaches", 1.0}, {"beache", 0.94}}));
    EXPECT_EQ(variants(out.terms[4]), (Variants{{"1970s", 1.0}, {"1970", 0.94}}));
    EXPECT_EQ(out.query, "dogs bus glass beaches 1970s boss");
}

TEST(ExpandQuery, NeighbourWeightsAndFilters) {
    FixedEmbedding e;
    e.table["dogs"] = {
        {"Dog", 0.05},      // the singular again, in another case: not repeated
        {"DOGS ", 0.1},     // the word itself after lower-casing and trimming
        {"puppy", -0.2},    // negative distance: weight limited to 1
        {"the", 0.1},       // stop word
        {"k", 0.1},         // too short
        {"cat", 0.64},      // weight 0.36: kept
        {"horse", 0.65},    // weight 0.35: dropped
        {"pets", 0.3},
        {"pets", 0.31},     // already placed
        {"wolf", 2.0},      // weight limited to 0, dropped
    };
    auto out = expandQuery("dogs", &e);
    ASSERT_EQ(out.terms.size(), 1u);
    EXPECT_EQ(variants(out.terms[0]), (Variants{{"dogs", 1.0}, {"dog", 0.94}, {"puppy", 1.0}, {"cat", 1 - 0.64}, {"pets", 1 - 0.3}}));
}

TEST(ExpandQuery, AtMostEightVariantsAndSeenSetsPerWord) {
    FixedEmbedding e;
    for (std::string w : {"cars", "road"})
        for (int i = 0; i < 10; ++i) e.table[w].push_back({"n" + std::to_string(i), 0.1 * i / 2});
    auto out = expandQuery("cars road", &e);
    ASSERT_EQ(out.terms.size(), 2u);
    EXPECT_EQ(out.terms[0].variants.size(), 8u);  // cars, car, n0..n5
    EXPECT_EQ(out.terms[0].variants[2].term, "n0");
    EXPECT_EQ(out.terms[0].variants[7].term, "n5");
    EXPECT_EQ(out.terms[1].variants.size(), 8u);  // road, n0..n6: the same neighbours again
    EXPECT_EQ(out.terms[1].variants[1].term, "n0");
}

TEST(EmbeddingFile, NearestByCosineExcludingTheWordItself) {
    TempDir dir;
    auto file = dir / "small.vxemb";
    // Unit vectors at chosen angles from "sea" (stored unnormalised on purpose).
    auto at = [](double cosine, double scale) {
        return std::vector<float>{float(scale * cosine), float(scale * std::sqrt(1 - cosine * cosine)), 0.0f};
    };
    writeWordEmbeddingFile(file, {"sea", "ocean", "lake", "desert", "zero", "tide", "caf\xC3\xA9"},
                           {at(1, 2), at(0.9, 3), at(0.5, 1), at(-0.5, 5), {0, 0, 0}, at(0.9, 1), at(0.1, 1)});
    auto e = openWordEmbedding(file);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->contains("sea"));
    EXPECT_TRUE(e->contains("cafe\xCC\x81"));  // canonically equivalent spelling
    EXPECT_FALSE(e->contains("river"));
    auto n = e->neighbors({"sea", "river", "desert"}, 4);
    ASSERT_EQ(n.size(), 3u);
    ASSERT_EQ(n[0].size(), 4u);
    EXPECT_EQ(n[0][0].word, "ocean");  // ties keep vocabulary order
    EXPECT_EQ(n[0][1].word, "tide");
    EXPECT_EQ(n[0][2].word, "lake");
    EXPECT_NEAR(n[0][0].distance, 0.1, 1e-6);
    EXPECT_NEAR(n[0][2].distance, 0.5, 1e-6);
    EXPECT_EQ(n[0][3].word, "caf\xC3\xA9");
    EXPECT_TRUE(n[1].empty());
    // A zero vector is at distance 1 from everything.
    ASSERT_EQ(n[2].size(), 4u);
    EXPECT_EQ(n[2][2].word, "zero");
    EXPECT_NEAR(n[2][2].distance, 1.0, 1e-6);

    auto out = expandQuery("seas sea", e.get());
    ASSERT_EQ(out.terms.size(), 2u);
    EXPECT_EQ(out.terms[0].variants.size(), 2u);  // "seas" is not in the vocabulary
    ASSERT_EQ(out.terms[1].variants.size(), 4u);  // sea, ocean, tide, lake (0.5)
    EXPECT_EQ(out.terms[1].variants[3].term, "lake");
}

TEST(EmbeddingFile, DamagedFilesAreRefused) {
    TempDir dir;
    auto file = dir / "e.vxemb";
    writeWordEmbeddingFile(file, {"aa", "bb"}, {{1, 0}, {0, 1}});
    std::string bytes = testsupport::readBytes(file);
    ASSERT_TRUE(openWordEmbedding(file));
    testsupport::writeBytes(file, bytes.substr(0, bytes.size() - 1));
    EXPECT_FALSE(openWordEmbedding(file));
    std::string wrongMagic = bytes;
    wrongMagic[0] = 'Y';
    testsupport::writeBytes(file, wrongMagic);
    EXPECT_FALSE(openWordEmbedding(file));
    EXPECT_FALSE(openWordEmbedding(dir / "absent.vxemb"));
}

TEST(EnglishEmbedding, ExpandsWithTheInstalledVectors) {
    ASSERT_TRUE(findModelFile("english-words/glove-100d.vxemb"))
        << "the English word vectors are missing from " << modelDirectory() << "; run scripts/install-models";
    auto r = runProcess(kProgram, {"expand", "Show me photos of the beaches"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{\"version\":1,\"query\":\"Show me photos of the beaches\",\"terms\":[{\"term\":\"beaches\","
                          "\"variants\":[{\"term\":\"beaches\",\"weight\":1},{\"term\":\"beache\",\"weight\":0.9399",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("{\"term\":\"beach\",\"weight\":0."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"shore"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.back(), '\n');

    auto e = openEnglishWordEmbedding();
    ASSERT_TRUE(e);
    auto out = expandQuery("red cars at night", e.get());
    ASSERT_EQ(out.terms.size(), 3u);
    for (const auto& t : out.terms) {
        EXPECT_LE(t.variants.size(), 8u);
        for (std::size_t i = 1; i < t.variants.size(); ++i) {
            EXPECT_GE(t.variants[i].weight, 0.36);
            EXPECT_LE(t.variants[i].weight, 1.0);
        }
    }
    EXPECT_EQ(out.terms[1].variants[1].term, "car");
}

TEST(EnglishEmbedding, WithoutTheStoreOnlyWordsAndSingulars) {
    // A copy of the program whose model store folder does not exist.
    TempDir dir;
    std::filesystem::create_directories(dir / VX_INSTALL_PROGRAM_DIR);
    auto copy = dir / VX_INSTALL_PROGRAM_DIR / "scenecue";
    std::filesystem::copy_file(kProgram, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    auto r = runProcess(copy.string(), {"expand", "red", "cars"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"version\":1,\"query\":\"red cars\",\"terms\":[{\"term\":\"red\",\"variants\":[{\"term\":\"red\","
              "\"weight\":1}]},{\"term\":\"cars\",\"variants\":[{\"term\":\"cars\",\"weight\":1},{\"term\":\"car\","
              "\"weight\":0.93999999999999995}]}]}\n");
}

}  // namespace
