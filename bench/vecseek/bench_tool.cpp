// vecseek_bench_tool model <dir> b16|tiny   writes compiled/{image,text}.safetensors
// vecseek_bench_tool floor <db> [mmap]      steps the search statement, touching each blob;
//                                           prints rows, seconds, a checksum bit, processor seconds
#include "tiny_model.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int floorScan(const char* path, bool mmap) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
        return 1;
    }
    sqlite3_busy_timeout(db, 5000);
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
        if (b && n > 0) sum += b[0] + b[n - 1];
        ++rows;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    timespec c1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    const double cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) * 1e-9;
    std::printf("%ld %.6f %u %.6f\n", rows, s, sum & 1, cpu);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "model") == 0) {
        vecseek_test::TinyModelOptions o;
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
    if (argc >= 3 && std::strcmp(argv[1], "floor") == 0) return floorScan(argv[2], argc >= 4);
    std::fputs("usage: vecseek_bench_tool model <dir> b16|tiny | floor <db> [mmap]\n", stderr);
    return 2;
}
