// vecseek_bench_tool model <dir> b16|tiny   writes compiled/{image,text}.safetensors
// vecseek_bench_tool floor <db> [mmap]      steps the search statement, touching each blob;
//                                           prints rows, seconds, a checksum bit, processor seconds
// vecseek_bench_tool scan <db>              vecseek's ranking of the index for a fixed query; prints
//                                           rows, seconds, the stepping thread's processor seconds,
//                                           the process's processor seconds
#include "index_scan.hpp"
#include "ranking.hpp"
#include "tiny_model.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

namespace {

int floorScan(const char* path, bool mmap) {
    sqlite3* db = nullptr;
    // One thread uses this connection, so SQLite's own locking is left out. Read-only mode also
    // means a missing file is an error and is not created.
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
        return 1;
    }
    sqlite3_busy_timeout(db, 5000);
    // The limit is 2 GiB less 64 KiB (2,147,483,648 - 65,536); SQLite maps at most this much of
    // the file.
    if (mmap) sqlite3_exec(db, "PRAGMA mmap_size=2147418112", nullptr, nullptr, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    timespec c0{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT photo_id,path_hint,source_id,embedding FROM visual_embeddings", -1, &st, nullptr);
    long rows = 0;
    unsigned sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(st, 3));
        const int n = sqlite3_column_bytes(st, 3);
        // A NULL or empty blob still counts as a row but adds nothing. The sum may wrap, which is
        // harmless for an unsigned value whose lowest bit is the part printed.
        if (b && n > 0) sum += b[0] + b[n - 1];
        ++rows;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    timespec c1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    // The nanosecond difference may be negative and still comes out right: from 1.9 s to 3.1 s is
    // 2 + (-0.8) = 1.2 s.
    const double cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) * 1e-9;
    // Printing a bit of the sum makes the output depend on the blob bytes, so the compiler cannot
    // drop the reads.
    std::printf("%ld %.6f %u %.6f\n", rows, s, sum & 1, cpu);
    return 0;
}

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int rankScan(const char* path) {
    float q[vecseek::kEmbeddingDimension];
    // The constant seed gives the same query on each run of one build, so its timings can be
    // compared.
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    double s = 0;
    for (float& v : q) {
        v = normal(rng);
        s += static_cast<double>(v) * v;
    }
    // Dividing by the root of the squared sum gives the query length 1: (3, 4) has s = 25 and
    // becomes (0.6, 0.8).
    for (float& v : q) v = static_cast<float>(v / std::sqrt(s));
    const auto t0 = std::chrono::steady_clock::now();
    // The clocks start before the index is opened, so opening it is part of the figures.
    const double thread0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID), process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    std::string error;
    auto scan = vecseek::openIndexScan(path, error);
    if (!scan) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const vecseek::RankingOutcome ranked = vecseek::rankIndex(*scan, q, 1200);
    // Released before the clocks are read again, so letting go of the scan is timed too.
    scan.reset();
    if (!ranked.ok) {
        std::fprintf(stderr, "%s\n", ranked.error.c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The process figure less the thread figure is the processor time spent on other threads.
    std::printf("%lld %.6f %.6f %.6f\n", static_cast<long long>(ranked.count), seconds,
                cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0, cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "model") == 0) {
        vecseek_test::TinyModelOptions o;
        // A word other than b16 leaves the options at their defaults.
        if (std::strcmp(argv[3], "b16") == 0) {
            o.visionLayers = o.textLayers = 12;
            o.visionHeads = o.textHeads = 12;
            o.visionIntermediate = o.textIntermediate = 3072;
            o.patch = 16;
            o.textHidden = 768;
            o.vocab = 32000;
        }
        vecseek_test::writeTinyModel(argv[2], o);
        return 0;
    }
    // The number of arguments alone turns mapping on, so the word after the database path is not
    // checked.
    if (argc >= 3 && std::strcmp(argv[1], "floor") == 0) return floorScan(argv[2], argc >= 4);
    if (argc >= 3 && std::strcmp(argv[1], "scan") == 0) return rankScan(argv[2]);
    std::fputs("usage: vecseek_bench_tool model <dir> b16|tiny | floor <db> [mmap] | scan <db>\n", stderr);
    return 2;
}
