// Text canonicalisation, token limits and the text reply.
#include "daemon_session.hpp"
#include "text_canonical.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using vecseek::canonicalizeSiglipText;
using vecseek_test::DaemonSession;
using vecseek_test::referenceIds;
using vecseek_test::sharedModelDir;

namespace {

TEST(VecseekCanonicalText, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Hello, World!", "hello world"},
        {"e.g.", "eg"},
        {"  a\t\tb   c  ", "a b c"},
        {"line\r\nbreak\u2028here", "line break here"},
        {"\u00a0\u3000wide\u2003space\u00a0", "wide space"},
        {"", ""},
        {"!!!", ""},
        {"a - b", "a b"},
        {"don't", "dont"},
        {"ÄÖÜ ΣΑΣ İ", "äöü σας i̇"},                              // root locale, final sigma
        {"cafe\u0301", "cafe\u0301"},                            // combining mark kept with its letter
        {"x.\u0301y", "xy"},                                     // punctuation with its mark dropped whole
        {"\U0001F44D\U0001F3FD ok", "\U0001F44D\U0001F3FD ok"},  // emoji cluster kept
        {"tab\u000bvertical", "tab vertical"},
        {"\u0085next", "next"},
        {"100% ~ ok", "100 ok"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(canonicalizeSiglipText(in), want) << in;
}

std::vector<int> padded(std::vector<int> ids) {
    if (ids.size() > 63) ids.resize(63);
    ids.push_back(1);
    ids.resize(64, 1);
    return ids;
}

double norm(const nlohmann::json& embedding) {
    double s = 0;
    for (const auto& v : embedding) s += v.get<double>() * v.get<double>();
    return std::sqrt(s);
}

TEST(VecseekText, TokensCanonicalAndBounded) {
    DaemonSession d(sharedModelDir());
    const auto hello = d.requestJson({{"id", 1}, {"type", "text"}, {"query", "Hello, World!"}});
    ASSERT_FALSE(hello.contains("error")) << hello.dump();
    const auto helloIds = referenceIds("hello world");
    EXPECT_EQ(hello["tokens"], helloIds.size() + 1);
    EXPECT_EQ(hello["tokenIds"].get<std::vector<int>>(), padded(helloIds));
    EXPECT_EQ(hello["dimension"], 768);
    EXPECT_EQ(hello["embedding"].size(), 768u);
    EXPECT_NEAR(norm(hello["embedding"]), 1.0, 1e-12);

    // The same canonical text gives the same reply (id apart).
    auto same = d.requestJson({{"id", 1}, {"type", "text"}, {"query", "  HELLO   world "}});
    EXPECT_EQ(same, hello);

    const auto empty = d.requestJson({{"id", 2}, {"type", "text"}, {"query", ""}});
    EXPECT_EQ(empty["tokens"], 1);
    EXPECT_EQ(empty["tokenIds"].get<std::vector<int>>(), std::vector<int>(64, 1));
    EXPECT_NEAR(norm(empty["embedding"]), 1.0, 1e-12);
    // No query at all is the empty query.
    EXPECT_EQ(d.requestJson({{"id", 2}, {"type", "text"}}), empty);

    std::string longText;
    for (int i = 0; i < 40; ++i) longText += "portrait mountain ";
    const auto ids = referenceIds(canonicalizeSiglipText(longText));
    ASSERT_GT(ids.size(), 63u);
    const auto lng = d.requestJson({{"id", 3}, {"type", "text"}, {"query", longText}});
    EXPECT_EQ(lng["tokens"], 64);
    EXPECT_EQ(lng["tokenIds"].get<std::vector<int>>(), padded(ids));
}

// Whole copies of `piece` up to at least `bytes` bytes (valid UTF-8 throughout).
std::string repeated(const std::string& piece, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += piece;
    return out;
}

// Long queries are cut before canonicalising; the 63 ids kept are those of
// the whole query, wherever the cut falls (sizes just past the bound and well
// past it, words of every kind, no white space at all).
TEST(VecseekText, LongQueriesKeepTheTokensOfTheWholeQuery) {
    DaemonSession d(sharedModelDir());
    const std::size_t bound = vecseek::kQueryBytesKept;
    const std::vector<std::pair<std::string, std::size_t>> pieces = {
        {"portrait mountain ", bound + 1},
        {"portrait mountain ", bound + 9},
        {"a photo of the beach at sunset ", 3 * bound},
        {"the dog, the cat! (old house) e.g. window; ", bound + 4000},
        {"city\tnight\r\nriver   snow\u2028forest ", bound + 17},
        {"\u00c4\u00d6\u00dc stra\u00dfe \u03a3\u0391\u03a3 ", bound + 3},
        {"\U0001F44D\U0001F3FD dog ", bound + 2},
        {"mountainforest", bound + 5},            // one word: cut at a character
        {"\u5c71\u306e\u5199\u771f", bound + 1},  // CJK without spaces, cut mid-character
        {"cafe\u0301 ", 2 * bound + 1},
    };
    int id = 0;
    for (const auto& [piece, bytes] : pieces) {
        const std::string query = repeated(piece, bytes);
        const auto ids = referenceIds(canonicalizeSiglipText(query));
        const auto reply = d.requestJson({{"id", ++id}, {"type", "text"}, {"query", query}});
        ASSERT_FALSE(reply.contains("error")) << reply.dump();
        EXPECT_EQ(reply["tokenIds"].get<std::vector<int>>(), padded(ids)) << piece << " " << bytes;
        EXPECT_EQ(reply["tokens"], std::min<std::size_t>(ids.size(), 63) + 1) << piece << " " << bytes;
    }
}

TEST(VecseekText, HugeQueryIsAnsweredFromItsStart) {
    // Canonicalising all of it would take a minute and gigabytes.
    DaemonSession d(sharedModelDir());
    const std::string query = repeated("portrait mountain ", 16 << 20);
    const std::string line = nlohmann::json({{"id", 1}, {"type", "text"}, {"query", query}}).dump();
    const auto reply = nlohmann::json::parse(d.request(line, 30));
    ASSERT_FALSE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["tokenIds"].get<std::vector<int>>(),
              padded(referenceIds(canonicalizeSiglipText(repeated("portrait mountain ", 4096)))));
}

}  // namespace
