// Ranking of the stored index: exact scores, statistics, limits, skipped
// rows, ties, texts and SQLite failures.
#include "daemon_session.hpp"
#include "common/half_float.hpp"
#include "ranking.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

#include <unistd.h>

using vecseek_test::DaemonSession;
using vecseek_test::sharedModelDir;

namespace {

// One row to insert. An unset field becomes SQL NULL, while an empty string stays a zero-length
// text or blob, so tests can tell the two apart.
struct Row {
    std::optional<std::string> photoId, pathHint, sourceId;
    std::optional<std::string> embedding;  // raw blob bytes
};

// Encodes each value as a 16-bit half, low byte first, so 1.0 (0x3C00) becomes the bytes 00 3C. A
// vector of 768 values gives the 1536 bytes that the scan accepts.
std::string halfBlob(const std::vector<float>& v) {
    std::string b(v.size() * 2, '\0');
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto h = common::floatToHalf(v[i]);
        b[2 * i] = static_cast<char>(h & 0xFF);
        b[2 * i + 1] = static_cast<char>(h >> 8);
    }
    return b;
}

// Draws 768 normally distributed components and divides them by their length, summed in double.
// The caller's generator advances, so a fixed seed and call order reproduce the same vectors.
std::vector<float> randomUnit(std::mt19937& rng) {
    std::normal_distribution<float> n;
    std::vector<float> v(768);
    double s = 0;
    for (auto& x : v) {
        x = n(rng);
        s += static_cast<double>(x) * x;
    }
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(s));
    return v;
}

// Writes rows in the given order, which the exact statistics and tie checks depend on. The path
// must not already hold the table, or CREATE TABLE fails. With withTable false no insert is
// prepared, so rows must be empty.
void makeIndex(const std::string& path, const std::vector<Row>& rows, bool withTable = true) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    if (withTable)
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE visual_embeddings(photo_id TEXT, path_hint TEXT, source_id TEXT, "
                               "embedding BLOB)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    else sqlite3_exec(db, "CREATE TABLE other(x)", nullptr, nullptr, nullptr);
    // One transaction around all inserts; otherwise each row would be committed on its own, which
    // is slow for tables of thousands of rows.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    if (withTable) sqlite3_prepare_v2(db, "INSERT INTO visual_embeddings VALUES(?,?,?,?)", -1, &st, nullptr);
    for (const auto& r : rows) {
        // The order here must match the first three table columns. SQLite numbers parameters from
        // 1, hence c + 1 below and 4 for the embedding.
        const std::optional<std::string>* texts[] = {&r.photoId, &r.pathHint, &r.sourceId};
        for (int c = 0; c < 3; ++c) {
            if (*texts[c])
                sqlite3_bind_text(st, c + 1, (*texts[c])->data(), static_cast<int>((*texts[c])->size()),
                                  SQLITE_TRANSIENT);
            else sqlite3_bind_null(st, c + 1);
        }
        if (r.embedding)
            sqlite3_bind_blob(st, 4, r.embedding->data(), static_cast<int>(r.embedding->size()), SQLITE_TRANSIENT);
        else sqlite3_bind_null(st, 4);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
        // Reset keeps the old bindings. That is why unset fields are bound to NULL explicitly
        // above: otherwise a row would inherit the previous row's value.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// The query vector as the search builds it from the text reply's embedding.
std::vector<float> queryFrom(const nlohmann::json& embedding) {
    std::vector<float> q;
    double s = 0;
    for (const auto& v : embedding) {
        // Each value is narrowed to float before it enters the norm. The tests compare scores bit
        // for bit, so the rounding steps and their order matter here.
        q.push_back(static_cast<float>(v.get<double>()));
        s = std::fma(static_cast<double>(q.back()), static_cast<double>(q.back()), s);
    }
    // An all-zero embedding is divided by 1 and stays zero instead of turning into NaN.
    const double n = s > 0 ? std::sqrt(s) : 1.0;
    for (auto& x : q) x = static_cast<float>(x / n);
    return q;
}

// Reference dot product, added up strictly from index 0 to 767. The blob must hold at least 1536
// bytes; callers filter by size first or build blobs of that length.
double plainScore(const std::vector<float>& q, const std::string& blob) {
    double s = 0;
    for (int i = 0; i < 768; ++i) {
        // The casts to unsigned char stop a byte of 0x80 or more from being sign-extended and
        // overwriting the other half of the value.
        const auto h = static_cast<std::uint16_t>(static_cast<unsigned char>(blob[2 * i]) |
                                                  (static_cast<unsigned char>(blob[2 * i + 1]) << 8));
        // A float has 24 significant bits and a half 11, so their product is exact in a double.
        // Only the additions round, which makes their order the one thing a faster kernel must
        // reproduce.
        s += static_cast<double>(q[i]) * static_cast<double>(common::halfToFloat(h));
    }
    return s;
}

// Running mean and sum of squared differences, updated value by value. For 1 and then 3 the mean
// goes from 1 to 2 and m2 from 0 to 2 * 1 = 2, so the deviation is sqrt(2 / 2) = 1.
struct Stats {
    std::int64_t count = 0;
    double mean = 0, m2 = 0;
    void add(double x) {
        ++count;
        const double d = x - mean;
        mean += d / static_cast<double>(count);
        // d uses the mean before this value and x - mean the one after it, so the mean must be
        // updated in between. The fused operation rounds once; a separate multiply and add could
        // differ in the last bit.
        m2 = std::fma(d, x - mean, m2);
    }
    // Divides by count, not count - 1, and gives 0 for fewer than two values.
    double deviation() const { return count >= 2 ? std::sqrt(m2 / static_cast<double>(count)) : 0.0; }
};

// Every test gets a new fixture, so databases and daemon state do not carry over. search() and
// query() send the same query text, which lets a test recompute the scores that the daemon
// reports.
class VecseekSearch : public ::testing::Test {
  protected:
    // Declared before the daemon and therefore destroyed after it, so the directory object
    // outlives the session that opens databases inside it.
    testsupport::TempDir dir;
    DaemonSession daemon{sharedModelDir()};
    std::string db(const std::string& name) { return (dir / name).string(); }
    nlohmann::json search(const std::string& database, const nlohmann::json& extra = nlohmann::json::object()) {
        nlohmann::json req = {{"id", 9}, {"type", "search"}, {"query", "a dog on the beach"}, {"database", database}};
        // Keys in extra are added to the request and replace default ones of the same name.
        req.update(extra);
        return daemon.requestJson(req);
    }
    std::vector<float> query() {
        return queryFrom(
            daemon.requestJson({{"id", 1}, {"type", "text"}, {"query", "a dog on the beach"}})["embedding"]);
    }
};

// Builds 48 rows, of which six cannot be scored: wrong length, NULL, empty, or a score that is not
// finite. The rest must match a recomputation in insertion order, down to the last bit.
TEST_F(VecseekSearch, ScoresStatisticsAndSkippedRowsMatchThePlainScan) {
    std::mt19937 rng(3);
    std::vector<Row> rows;
    for (int i = 0; i < 40; ++i)
        rows.push_back(
            {"p" + std::to_string(i), "/photos/" + std::to_string(i) + ".jpg", "src", halfBlob(randomUnit(rng))});
    const std::string valid = halfBlob(randomUnit(rng));
    // One byte too few here and one too many in the next row: only exactly 1536 bytes count as an
    // embedding.
    rows.push_back({"short", "", "", valid.substr(0, 1535)});
    rows.push_back({"long", "", "", valid + "x"});
    rows.push_back({"null", "", "", std::nullopt});
    rows.push_back({"empty", "", "", std::string()});
    auto inf = randomUnit(rng);
    // Infinity times any nonzero query component is infinite, and times zero it is NaN. The score
    // is not finite either way, so the row is left out.
    inf[5] = INFINITY;
    rows.push_back({"inf", "", "", halfBlob(inf)});
    auto nan = randomUnit(rng);
    nan[700] = NAN;
    rows.push_back({"nan", "", "", halfBlob(nan)});
    rows.push_back({std::nullopt, std::nullopt, std::nullopt, valid});                // NULL texts
    // Explicit lengths keep the zero byte inside the text; built from a plain literal, the string
    // would stop at "a".
    rows.push_back({std::string("bad\xff", 4), std::string("a\0b", 3), "s", valid});  // invalid UTF-8, zero byte
    makeIndex(db("index.db"), rows);

    const auto q = query();
    const auto reply = search(db("index.db"));
    ASSERT_FALSE(reply.contains("error")) << reply.dump();
    Stats stats;
    std::vector<double> scores;
    for (const auto& r : rows) {
        if (!r.embedding || r.embedding->size() != 1536) continue;
        const double x = plainScore(q, *r.embedding);
        // Rows that fail this test must stay out of the statistics as well as the results, since
        // one NaN would spoil the mean for good.
        if (!std::isfinite(x)) continue;
        stats.add(x);
        scores.push_back(x);
    }
    // The 40 regular rows plus the two with odd texts but a valid embedding.
    ASSERT_EQ(scores.size(), 42u);
    EXPECT_EQ(reply["indexed"], 42);
    EXPECT_EQ(reply["candidates"], 42);
    EXPECT_EQ(reply["scoreMean"].get<double>(), stats.mean);
    EXPECT_EQ(reply["scoreDeviation"].get<double>(), stats.deviation());
    EXPECT_EQ(reply["exact"], true);
    // Sorting through reverse iterators puts the highest score first, the order of the reply.
    std::sort(scores.rbegin(), scores.rend());
    ASSERT_EQ(reply["results"].size(), 42u);
    for (std::size_t i = 0; i < scores.size(); ++i) EXPECT_EQ(reply["results"][i]["score"].get<double>(), scores[i]);
    for (const auto& r : reply["results"]) {
        const auto id = r["photoId"].get<std::string>();
        // Only the 40 regular ids start with "p", and the number after it rebuilds the path: "p12"
        // belongs to "/photos/12.jpg".
        if (id.rfind("p", 0) == 0) {
            EXPECT_EQ(r["pathHint"], "/photos/" + id.substr(1) + ".jpg");
            EXPECT_EQ(r["source"], "src");
        } else {
            EXPECT_EQ(id, "");  // NULL and invalid UTF-8 both read as empty
            // The NULL path hint reads as empty, and the one with a zero byte ends before it,
            // leaving "a".
            EXPECT_TRUE(r["pathHint"] == "" || r["pathHint"] == "a");
        }
    }
    // Key order and the escaped solidus in the raw reply.
    const auto raw =
        daemon.request(R"({"id":4,"type":"search","query":"a dog on the beach","database":")" + db("index.db") + "\"}");
    EXPECT_EQ(raw.rfind(R"({"id":4,"results":[{"photoId":")", 0), 0u) << raw.substr(0, 80);
    EXPECT_NE(raw.find(R"("pathHint":"\/photos\/)"), std::string::npos);
    EXPECT_NE(raw.find(R"(,"indexed":42,"candidates":42,"scoreMean":)"), std::string::npos);
    // The suffix is 14 characters long, so this also proves that nothing follows it. Such checks
    // need the raw text because nlohmann::json does not keep the order of keys by default.
    EXPECT_EQ(raw.substr(raw.size() - 14), R"(,"exact":true})");
}

TEST_F(VecseekSearch, LimitDecidesHowManyResults) {
    std::mt19937 rng(5);
    std::vector<Row> rows;
    // More rows than the cap of 2500, so a capped reply differs from one that returns the whole
    // table.
    for (int i = 0; i < 2600; ++i) rows.push_back({std::to_string(i), "", "", halfBlob(randomUnit(rng))});
    makeIndex(db("big.db"), rows);
    // clang-format off
    const std::vector<std::pair<nlohmann::json, std::size_t>> cases = {
        {nlohmann::json(), 1200}, {0, 1200}, {-5, 1200}, {3, 3}, {"3", 3}, {" +7abc", 7}, {"x", 1200},
        {2.9, 2}, {-0.5, 1200}, {10000, 2500}, {2500, 2500}, {2499, 2499}, {true, 1}, {false, 1200}};
    // clang-format on
    for (const auto& [limit, want] : cases) {
        // A null case leaves the key out of the request altogether instead of sending null.
        const auto reply =
            search(db("big.db"), limit.is_null() ? nlohmann::json::object() : nlohmann::json{{"limit", limit}});
        ASSERT_EQ(reply["results"].size(), want) << limit.dump();
        EXPECT_EQ(reply["indexed"], 2600);
        for (std::size_t i = 1; i < want; ++i)
            ASSERT_GE(reply["results"][i - 1]["score"].get<double>(), reply["results"][i]["score"].get<double>());
    }
    // The best three are the first three of the full list.
    const auto all = search(db("big.db"), {{"limit", 2500}});
    const auto three = search(db("big.db"), {{"limit", 3}});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(three["results"][i], all["results"][i]);
}

TEST_F(VecseekSearch, SmallTablesAndTies) {
    makeIndex(db("empty.db"), {});
    EXPECT_EQ(daemon.request(R"({"id":2,"type":"search","query":"","database":")" + db("empty.db") + "\"}"),
              R"({"id":2,"results":[],"indexed":0,"candidates":0,"scoreMean":0,"scoreDeviation":0,"exact":true})");

    std::mt19937 rng(9);
    const std::string blob = halfBlob(randomUnit(rng));
    makeIndex(db("one.db"), {{"only", "h", "s", blob}});
    auto r = search(db("one.db"));
    ASSERT_EQ(r["results"].size(), 1u);
    // A single score is its own mean, and one value has no spread.
    EXPECT_EQ(r["scoreDeviation"], 0);
    EXPECT_EQ(r["scoreMean"], r["results"][0]["score"]);

    // With one place, a later row of equal score does not replace the first.
    makeIndex(db("tie.db"), {{"first", "", "", blob}, {"second", "", "", blob}});
    r = search(db("tie.db"), {{"limit", 1}});
    ASSERT_EQ(r["results"].size(), 1u);
    EXPECT_EQ(r["results"][0]["photoId"], "first");
    // The limit cuts only the results; both rows still count as indexed.
    EXPECT_EQ(r["indexed"], 2);
}

// Each failure must come back as an object with just the id and the message, so the whole reply is
// compared. The daemon serves all cases in turn, which shows that a failure does not end the
// session.
TEST_F(VecseekSearch, FailuresAreReplies) {
    makeIndex(db("notable.db"), {}, false);
    // A file of plain 'j' bytes lacks the SQLite header, so it opens but is refused on first use.
    testsupport::writeBytes(dir / "junk.db", std::string(4096, 'j'));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Visual Search received an invalid query."},
        {db("notable.db"), "no such table: visual_embeddings"},
        {db("missing.db"), "unable to open database file"},
        {db("junk.db"), "file is not a database"},
        // Cut at the NUL, the path would name the index notable.db.
        {db("notable.db") + std::string("\0.x", 3), "unable to open database file"},
    };
    for (const auto& [path, message] : cases)
        EXPECT_EQ(search(path), (nlohmann::json{{"id", 9}, {"error", message}})) << path;
}

// A scan over rows held in memory, standing in for the SQLite index.
class MemoryScan : public vecseek::IndexScan {
  public:
    // Each row's path hint is `pathBytes` filler bytes and its id; the scan
    // fails instead of delivering row `failAt`.
    explicit MemoryScan(std::vector<std::string> blobs, std::size_t pathBytes = 4, long failAt = -1)
        : blobs_(std::move(blobs)), pathBytes_(pathBytes), failAt_(failAt) {}
    // row_ starts at -1, so the first call moves to row 0, and the default failAt of -1 never
    // matches. Each call overwrites id_ and path_, so a view from text() is valid only until the
    // next step.
    Step step() override {
        if (++row_ == failAt_) return Step::Failed;
        if (row_ >= static_cast<long>(blobs_.size())) return Step::Done;
        id_ = std::to_string(row_);
        path_ = pathHint(row_, pathBytes_);
        return Step::Row;
    }
    // Static so that a test can work out the expected hint from the row number alone. Row 27 with
    // 4 filler bytes gives "bbbb27".
    static std::string pathHint(long row, std::size_t bytes) {
        return std::string(bytes, static_cast<char>('a' + row % 26)) + std::to_string(row);
    }
    std::span<const std::uint8_t> embedding() override {
        const auto& b = blobs_[static_cast<std::size_t>(row_)];
        return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
    }
    // Column 0 is the id and column 1 the path hint; any other column reads as empty, hence the
    // empty sourceId expected below.
    std::string_view text(int column) override {
        return column == 0 ? std::string_view(id_) : column == 1 ? std::string_view(path_) : "";
    }
    std::string errorMessage() override { return "scan failed"; }

  private:
    std::vector<std::string> blobs_;
    std::size_t pathBytes_;
    long failAt_;
    long row_ = -1;
    std::string id_, path_;
};

TEST(VecseekRanking, FastScanIsBitIdenticalToThePlainLoop) {
    std::mt19937 rng(11);
    std::vector<std::string> blobs;
    for (int i = 0; i < 6000; ++i) {
        auto v = randomUnit(rng);
        const float scale = i % 97 == 0 ? 2000.0f : i % 89 == 0 ? 1e-6f : 1.0f;  // large values, subnormal halves
        for (auto& x : v) x *= scale;
        // Twelve rows (7, 507, up to 5507 in loop order) get a NaN score and must be skipped
        // within the batches.
        if (i % 500 == 7) v[3] = NAN;
        blobs.push_back(halfBlob(v));
        // Each copy shifts the rows after it, so a row is identified by its position in blobs, not
        // by i.
        if (i % 1000 == 0) blobs.push_back(blobs.back());  // exact ties
    }
    const auto q = randomUnit(rng);
    struct Case {
        vecseek::ScoringKernel kernel;
        int keep;
        std::size_t pathBytes;  // long texts hand batches over before they hold all their rows
    };
    const std::vector<Case> cases = {
        {vecseek::ScoringKernel::Best, 1, 4},
        {vecseek::ScoringKernel::Best, 7, 4},
        {vecseek::ScoringKernel::Best, 1200, 4},
        {vecseek::ScoringKernel::Portable, 7, 4},
        {vecseek::ScoringKernel::Portable, 1200, 4},
        {vecseek::ScoringKernel::Best, 1200, 9000},
        // Texts longer than a batch's room for texts.
        {vecseek::ScoringKernel::Best, 7, 20000},
        // Path hints of 1 to 34 bytes: every length class of the text copy.
        {vecseek::ScoringKernel::Best, 1200, 0},
        {vecseek::ScoringKernel::Best, 1200, 10},
        {vecseek::ScoringKernel::Best, 1200, 20},
        {vecseek::ScoringKernel::Best, 1200, 30},
    };
    for (const auto& [kernel, keep, pathBytes] : cases) {
        {
            // A scan that fails part-way drops what the batches in flight held.
            MemoryScan failing(blobs, pathBytes, 3333);
            // Row 3333 lies well before the end, so hits have been found by then. The caller must
            // see only the scan's error and none of them.
            const auto got = vecseek::rankIndex(failing, q.data(), keep, kernel);
            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.error, "scan failed");
            EXPECT_TRUE(got.hits.empty());
        }
        {
            MemoryScan scan(blobs, pathBytes);
            const auto got = vecseek::rankIndex(scan, q.data(), keep, kernel);
            ASSERT_TRUE(got.ok);
            // The plain algorithm, row by row.
            Stats stats;
            std::vector<std::pair<double, int>> heap;  // (score, row): min-heap by score
            // The standard heap functions keep the largest element in front; the reversed
            // comparison puts the lowest kept score there instead, which is the one to beat.
            const auto cmp = [](const auto& a, const auto& b) { return a.first > b.first; };
            for (std::size_t i = 0; i < blobs.size(); ++i) {
                const double x = plainScore(q, blobs[i]);
                if (!std::isfinite(x)) continue;
                stats.add(x);
                // Once the heap is full only a strictly higher score gets in. With keep 1, scores
                // 0.2, 0.2, 0.5 keep the first row, pass over the second and then take the third.
                if (heap.size() < static_cast<std::size_t>(keep) || x > heap.front().first) {
                    if (heap.size() == static_cast<std::size_t>(keep)) {
                        std::pop_heap(heap.begin(), heap.end(), cmp);
                        heap.pop_back();
                    }
                    heap.emplace_back(x, static_cast<int>(i));
                    std::push_heap(heap.begin(), heap.end(), cmp);
                }
            }
            EXPECT_EQ(got.count, stats.count);
            EXPECT_EQ(got.mean, stats.mean);
            // Sums of doubles depend on their order, so exact equality requires the ranking to add
            // scores to the statistics in row order, however it batches them.
            EXPECT_EQ(got.m2, stats.m2);
            // With the reversed comparison, sort_heap leaves the scores in descending order, as
            // the hits are.
            std::sort_heap(heap.begin(), heap.end(), cmp);
            ASSERT_EQ(got.hits.size(), heap.size());
            for (std::size_t i = 0; i < heap.size(); ++i) {
                EXPECT_EQ(got.hits[i].score, heap[i].first);
                // Equal scores may come in any order; the kept set must be the same.
                const bool tied = (i + 1 < heap.size() && heap[i].first == heap[i + 1].first) ||
                                  (i > 0 && heap[i - 1].first == heap[i].first);
                // Sorted order puts equal scores side by side, so looking at both neighbours finds
                // every tie among the kept rows.
                if (!tied) {
                    EXPECT_EQ(got.hits[i].photoId, std::to_string(heap[i].second));
                    EXPECT_EQ(got.hits[i].pathHint, MemoryScan::pathHint(heap[i].second, pathBytes));
                    EXPECT_EQ(got.hits[i].sourceId, "");
                }
            }
        }
    }
}

TEST(VecseekRanking, BatchScoresEqualSingleScores) {
    std::mt19937 rng(2);
    // Drawn as int because the standard does not allow character types for this distribution.
    // Random bytes also produce infinite, NaN and subnormal halves.
    std::uniform_int_distribution<int> byte(0, 255);
    // 37 is prime, so a kernel that takes several rows at a time is left with a remainder to
    // handle.
    std::vector<std::string> blobs(37, std::string(1536, '\0'));
    for (auto& b : blobs)
        for (auto& c : b) c = static_cast<char>(byte(rng));
    std::vector<const std::uint8_t*> ptrs;
    for (const auto& b : blobs) ptrs.push_back(reinterpret_cast<const std::uint8_t*>(b.data()));
    const auto q = randomUnit(rng);
    for (const auto kernel : {vecseek::ScoringKernel::Best, vecseek::ScoringKernel::Portable}) {
        std::vector<double> batch(blobs.size());
        vecseek::scoreEmbeddings(q.data(), ptrs.data(), static_cast<int>(ptrs.size()), batch.data(), kernel);
        for (std::size_t i = 0; i < blobs.size(); ++i) {
            const double single = vecseek::scoreEmbedding(q.data(), ptrs[i]);
            // NaN never equals itself, so two NaN results are accepted as a match explicitly.
            EXPECT_TRUE(batch[i] == single || (std::isnan(batch[i]) && std::isnan(single))) << i;
            if (std::isfinite(single)) {
                EXPECT_EQ(single, plainScore(q, blobs[i]));
            }
        }
    }
}

}  // namespace

namespace {

// An index cut short under the scan (another process truncating it, a drive
// unplugged) ends the scan with SQLite's error (pages past the end read as
// zeros, which SQLite finds malformed) and leaves the next scan
// unaffected.
TEST(VecseekIndexScan, FileCutUnderTheScanIsAnError) {
    testsupport::TempDir dir;
    const std::string path = (dir / "index.db").string();
    std::mt19937 rng(5);
    const std::string blob = halfBlob(randomUnit(rng));
    std::vector<Row> rows(3000, Row{"p", "h", "s", blob});
    makeIndex(path, rows);
    // Reads to the end or to a failure and returns the last step with the number of rows
    // delivered. n is at least 1 when compared, so a cutAfter of -1 never cuts.
    const auto scanAll = [](vecseek::IndexScan& scan, long cutAfter, const std::string& cut) {
        long n = 0;
        vecseek::IndexScan::Step st;
        while ((st = scan.step()) == vecseek::IndexScan::Step::Row) {
            // Volatile keeps the compiler from dropping the reads, which must really touch the
            // embedding's memory.
            volatile unsigned sum = 0;  // every byte of the embedding is read, as the ranking does
            for (const auto b : scan.embedding()) sum = sum + b;
            if (++n == cutAfter) {
                EXPECT_EQ(::truncate(cut.c_str(), 0), 0);
            }
        }
        return std::make_pair(st, n);
    };
    for (int round = 0; round < 2; ++round) {
        // Each round cuts its own copy, so the index at path stays whole for the second scan. The
        // second round repeats the cut in a process that has already been through one.
        makeIndex(path + std::to_string(round), rows);
        std::string error;
        auto scan = vecseek::openIndexScan(path + std::to_string(round), error);
        ASSERT_TRUE(scan) << error;
        const auto [st, n] = scanAll(*scan, 10, path + std::to_string(round));
        EXPECT_EQ(st, vecseek::IndexScan::Step::Failed);
        // Rows may still arrive after the cut at row 10, so only an early end is required, not an
        // exact count.
        EXPECT_LT(n, 3000);
        EXPECT_EQ(scan->errorMessage(), "database disk image is malformed");
        // An intact index still reads in full afterwards.
        scan.reset();
        scan = vecseek::openIndexScan(path, error);
        ASSERT_TRUE(scan) << error;
        const auto [st2, n2] = scanAll(*scan, -1, "");
        EXPECT_EQ(st2, vecseek::IndexScan::Step::Done);
        EXPECT_EQ(n2, 3000);
    }
}

}  // namespace
