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
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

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
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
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
        {"Dog", 0.05},                    // the singular again, in another case: not repeated
        {"DOGS ", 0.1},                   // the word itself after lower-casing and trimming
        {"puppy", -0.2},                  // negative distance: weight limited to 1
        {"the", 0.1},                     // stop word
        {"k", 0.1},                       // too short
        {"cat", 0.64},                    // weight 0.36: kept
        {"horse", 0.65},                  // weight 0.35: dropped
        {"pets", 0.3},   {"pets", 0.31},  // already placed
        {"wolf", 2.0},                    // weight limited to 0, dropped
    };
    auto out = expandQuery("dogs", &e);
    ASSERT_EQ(out.terms.size(), 1u);
    EXPECT_EQ(variants(out.terms[0]),
              (Variants{{"dogs", 1.0}, {"dog", 0.94}, {"puppy", 1.0}, {"cat", 1 - 0.64}, {"pets", 1 - 0.3}}));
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

// A neighbour-candidate file as the install step writes it: per listed row a
// bound and K candidate rows.
void writeCandidates(const std::filesystem::path& file, const std::filesystem::path& embedding,
                     uint32_t rowsInEmbedding, uint32_t k,
                     const std::vector<std::pair<float, std::vector<uint32_t>>>& records) {
    std::string out(64, '\0');
    auto put = [&](std::size_t at, const void* v, std::size_t n) { std::memcpy(&out[at], v, n); };
    uint32_t n = uint32_t(records.size());
    uint64_t embeddingSize = std::filesystem::file_size(embedding);
    uint64_t total = 64 + uint64_t(n) * (k + 1) * 4;
    put(0, "VXWNBR1\0", 8);
    put(8, &k, 4);
    put(12, &n, 4);
    put(16, &rowsInEmbedding, 4);
    put(24, &embeddingSize, 8);
    put(32, &total, 8);
    for (const auto& [bound, rows] : records) {
        out.append(reinterpret_cast<const char*>(&bound), 4);
        out.append(reinterpret_cast<const char*>(rows.data()), rows.size() * 4);
    }
    testsupport::writeBytes(file, out);
}

std::vector<std::string> words(const std::vector<WordNeighbor>& n) {
    std::vector<std::string> w;
    for (const auto& x : n) w.push_back(x.word);
    return w;
}

TEST(EmbeddingFile, CandidateListsAreUsedOnlyWhenTheyCannotChangeTheAnswer) {
    TempDir dir;
    auto file = dir / "small.vxemb";
    auto at = [](double cosine) { return std::vector<float>{float(cosine), float(std::sqrt(1 - cosine * cosine))}; };
    // Rows: sea, ocean 0.9, lake 0.5, desert -0.5, tide 0.8.
    writeWordEmbeddingFile(file, {"sea", "ocean", "lake", "desert", "tide"},
                           {at(1), at(0.9), at(0.5), at(-0.5), at(0.8)});
    auto plain = openWordEmbedding(file);
    ASSERT_TRUE(plain);
    const std::vector<std::string> nearest{"ocean", "tide"};
    ASSERT_EQ(words(plain->neighbors({"sea"}, 2)[0]), nearest);

    struct Case {
        const char* what;
        float bound;
        std::vector<uint32_t> rows;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        // The true list, in any order, with a bound below the second best.
        {"true list", 0.6f, {2, 4, 1}, nearest},
        // A list that leaves out ocean but claims nothing else comes close: it
        // is taken at its word (which shows the list is what answered).
        {"list trusted", -1.0f, {2, 4, 3}, {"tide", "lake"}},
        // The same list with an honest bound (ocean scores 0.9): too close to
        // call, so the full scan answers.
        {"bound too close", 0.9f, {2, 4, 3}, nearest},
        {"bound within the margin", 0.49995f, {2, 4, 3}, nearest},
        // A candidate row outside the vocabulary: the scan answers.
        {"row out of range", -1.0f, {2, 4, 9}, nearest},
    };
    for (const auto& c : cases) {
        auto lists = dir / "small.vxnbr";
        writeCandidates(lists, file, 5, 3, {{c.bound, c.rows}});
        auto e = openWordEmbedding(file, lists);
        ASSERT_TRUE(e) << c.what;
        auto got = e->neighbors({"sea", "ocean"}, 2);  // "ocean" (row 1) has no list
        EXPECT_EQ(words(got[0]), c.expected) << c.what;
        EXPECT_EQ(words(got[1]), words(plain->neighbors({"ocean"}, 2)[0])) << c.what;
        EXPECT_EQ(words(scanNeighbors(*e, {"sea"}, 2)[0]), nearest) << c.what;
        // More neighbours than a list holds: the scan.
        EXPECT_EQ(e->neighbors({"sea"}, 4)[0].size(), 4u) << c.what;
    }

    // A list file made for another embedding is ignored.
    auto lists = dir / "other.vxnbr";
    writeCandidates(lists, file, 6, 3, {{-1.0f, {2, 4, 3}}});
    EXPECT_EQ(words(openWordEmbedding(file, lists)->neighbors({"sea"}, 2)[0]), nearest);
    testsupport::writeBytes(lists, "VXWNBR1");
    EXPECT_EQ(words(openWordEmbedding(file, lists)->neighbors({"sea"}, 2)[0]), nearest);
    EXPECT_EQ(words(openWordEmbedding(file, dir / "absent.vxnbr")->neighbors({"sea"}, 2)[0]), nearest);
}

TEST(EnglishEmbedding, CandidateListsGiveTheFullScansNeighbours) {
    // The lists only make expand faster; a store made before them still works.
    if (!findModelFile("english-words/glove-100d.vxnbr"))
        GTEST_SKIP() << "no neighbour lists in " << modelDirectory() << "; run scripts/install-models";
    auto e = openEnglishWordEmbedding();
    ASSERT_TRUE(e);
    // Everyday search words (all listed), words further down the vocabulary
    // (scanned), and a word outside it.
    const std::vector<std::string> phrases = {
        "red cars at night",     "wedding dress in winter",  "old church and children",      "black cat portraits",
        "rainy street bicycles", "sunset beaches mountains", "city lights boats forest",     "kitchen horses bridges",
        "snow flowers dogs",     "people 1970s graffiti",    "hydrangea kayaking cormorant", "zzyzxq",
    };
    for (const auto& phrase : phrases) {
        auto w = normalizedWords(phrase);
        auto fast = e->neighbors(w, 10);
        auto full = scanNeighbors(*e, w, 10);
        ASSERT_EQ(fast.size(), full.size());
        for (std::size_t i = 0; i < w.size(); ++i) {
            ASSERT_EQ(fast[i].size(), full[i].size()) << w[i];
            for (std::size_t j = 0; j < full[i].size(); ++j) {
                EXPECT_EQ(fast[i][j].word, full[i][j].word) << w[i] << " #" << j;
                EXPECT_EQ(fast[i][j].distance, full[i][j].distance) << w[i] << " #" << j;
            }
        }
    }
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

namespace {

// A vocabulary large enough to span many pages: "sea", "ocean", then fillers.
void writeLargeEmbedding(const std::filesystem::path& file) {
    std::vector<std::string> words = {"sea", "ocean"};
    std::vector<std::vector<float>> vectors = {{1, 0, 0, 0}, {0.9f, 0.43f, 0, 0}};
    for (int i = 0; i < 60000; ++i) {
        words.push_back("filler" + std::to_string(i));
        vectors.push_back({0.01f, float(i % 7), float(i % 11), float(i % 13 + 1)});
    }
    writeWordEmbeddingFile(file, words, vectors);
}

}  // namespace

// The file cut short or rewritten in place after it was opened: the lost pages
// read as zeros, and the embedding answers as an absent one would.
TEST(EmbeddingFile, ChangedWhileOpenAnswersAsAbsent) {
    TempDir dir;
    auto file = dir / "e.vxemb";
    writeLargeEmbedding(file);
    const std::string bytes = testsupport::readBytes(file);
    {
        auto e = openWordEmbedding(file);
        ASSERT_TRUE(e);
        ASSERT_EQ(e->neighbors({"sea"}, 3)[0].size(), 3u);
        std::filesystem::resize_file(file, 4096);
        auto n = e->neighbors({"sea", "ocean"}, 3);
        ASSERT_EQ(n.size(), 2u);
        EXPECT_TRUE(n[0].empty());
        EXPECT_TRUE(n[1].empty());
        EXPECT_FALSE(e->contains("sea"));
        EXPECT_EQ(expandQuery("sea", e.get()).terms[0].variants.size(), 1u);
    }
    testsupport::writeBytes(file, bytes);
    auto e = openWordEmbedding(file);
    ASSERT_TRUE(e);
    // Same length, new contents, as `cp` over the file leaves it.
    struct timespec later[2] = {{0, UTIME_OMIT}, {0, 0}};
    clock_gettime(CLOCK_REALTIME, &later[1]);
    later[1].tv_sec += 5;
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    EXPECT_TRUE(e->neighbors({"sea"}, 3)[0].empty());
}

// The program itself while another process keeps copying the store's file
// over in place and cutting it short: every run answers with the whole
// expansion or with the one made without an embedding, never a crash.
TEST(EnglishEmbedding, StoreFileChangingUnderTheProgram) {
    TempDir dir;
    std::filesystem::create_directories(dir / VX_INSTALL_PROGRAM_DIR);
    auto copy = dir / VX_INSTALL_PROGRAM_DIR / "scenecue";
    std::filesystem::copy_file(kProgram, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    const auto store = dir / VX_INSTALL_DATA_DIR / "models" / "english-words";
    std::filesystem::create_directories(store);
    const auto pristine = dir / "pristine.vxemb", live = store / "glove-100d.vxemb";
    writeLargeEmbedding(pristine);

    const auto bare = runProcess(copy.string(), {"expand", "sea"});
    ASSERT_EQ(bare.status, 0) << bare.err;
    std::filesystem::copy_file(pristine, live);
    const auto whole = runProcess(copy.string(), {"expand", "sea"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_NE(whole.out, bare.out);

    const std::string script = "i=0; while [ $i -lt 40 ]; do i=$((i+1)); cp '" + pristine.string() + "' '" +
                               live.string() + "'; '" + copy.string() + "' expand sea > '" + (dir / "out").string() +
                               "' & truncate -s $((i * 4096 % 100000)) '" + live.string() +
                               "'; wait $! || { echo status $?; exit 1; }; cat '" + (dir / "out").string() + "'; done";
    const auto r = runProcess("/bin/sh", {"-c", script});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    std::stringstream lines(r.out);
    int runs = 0;
    for (std::string line; std::getline(lines, line); ++runs)
        EXPECT_TRUE(line + "\n" == whole.out || line + "\n" == bare.out) << line;
    EXPECT_EQ(runs, 40);
}
