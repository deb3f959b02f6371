// camlink_bench: the bridge (camlink_sim with a Directory Browse folder
// camera, i.e. the real libgphoto2 path) against `gphoto2` on the same
// folder, alternating the two in one run:
//   1. tether latency: a 25 MB file appearing on the card -> "downloaded";
//   2. download throughput: one 25 MB import-download vs gphoto2 --get-file;
//   3. import: 200 files of 2 MB vs gphoto2 --get-all-files.
// Usage: camlink_bench [rounds]   (needs gphoto2 on PATH)
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_process.hpp"
#include "summary.hpp"

namespace fs = std::filesystem;
using camlink_bench::Bridge;
using camlink_bench::Clock;
using camlink_bench::printDownload;
using camlink_bench::runTool;
using camlink_bench::seconds;
using nlohmann::json;

namespace {

const std::string kSim = std::string(VX_BIN_DIR) + "/camlink_sim";

void writeFile(const fs::path& p, std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

constexpr std::size_t kBigSize = 25u << 20;
constexpr int kManyFiles = 200;

// Two cards: "big" with one 25 MB raw file, "many" with 200 photographs of
// 2 MB.
void writeCards(const fs::path& work) {
    fs::create_directories(work / "big/DCIM/100TEST");
    fs::create_directories(work / "many/DCIM/100TEST");
    writeFile(work / "big/DCIM/100TEST/BIG_0001.NEF", kBigSize, 1);
    for (int i = 0; i < kManyFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
        writeFile(work / "many/DCIM/100TEST" / name, 2u << 20, static_cast<unsigned>(i));
    }
}

// The best time of each measure over the rounds.
struct Best {
    double latency = 1e9, oursBig = 1e9, toolBig = 1e9, oursMany = 1e9, toolMany = 1e9, toolStart = 1e9;
};

// Ours on the big card: the 25 MB import-download, then the tether latency
// of a 25 MB file appearing on the card. One bridge process per round, as
// the host keeps one running.
void bridgeOnBigCard(const fs::path& work, int run, Best& best) {
    Bridge bridge(kSim, {"--folder-camera", (work / "big").string()});
    auto catalog = bridge.request({{"id", "c"}, {"command", "import-catalog"}, {"cameraId", bridge.id}});
    std::string token = catalog["result"]["files"][0]["token"];
    fs::path out = work / ("ours-big-" + std::to_string(run));
    auto t0 = Clock::now();
    bridge.request({{"id", "d"},
                    {"command", "import-download"},
                    {"cameraId", bridge.id},
                    {"tokens", {token}},
                    {"directory", out.string()}});
    best.oursBig = std::min(best.oursBig, seconds(t0, Clock::now()));
    fs::remove_all(out);

    bridge.request(
        {{"id", "b"}, {"command", "begin"}, {"sessionId", "bench"}, {"directory", (work / "tether").string()}});
    fs::path staged = work / "big/NEW.tmp";
    writeFile(staged, kBigSize, 9);
    auto t1 = Clock::now();
    fs::rename(staged, work / "big/DCIM/100TEST/NEW_0001.NEF");
    if (!bridge.child.waitForType("downloaded", 120)) throw std::runtime_error("no tether download");
    best.latency = std::min(best.latency, seconds(t1, Clock::now()));
    bridge.request({{"id", "e"}, {"command", "end"}});
    fs::remove(work / "big/DCIM/100TEST/NEW_0001.NEF");
    fs::remove_all(work / "tether");
}

// The tool on the big card: --get-file, and --num-files for its start-up.
void toolOnBigCard(const fs::path& work, int run, Best& best) {
    fs::path out = work / ("tool-big-" + std::to_string(run));
    fs::create_directories(out);
    const std::string port = "disk:" + (work / "big").string();
    best.toolBig = std::min(best.toolBig, runTool({"gphoto2", "--port", port, "--camera", "Directory Browse",
                                                   "--folder", "/DCIM/100TEST", "--get-file", "1"},
                                                  out));
    best.toolStart = std::min(best.toolStart, runTool({"gphoto2", "--port", port, "--camera", "Directory Browse",
                                                       "--folder", "/DCIM/100TEST", "--num-files"},
                                                      out));
    fs::remove_all(out);
}

// Ours on the many card: one import-download of every file.
void bridgeOnManyCard(const fs::path& work, int run, Best& best) {
    Bridge bridge(kSim, {"--folder-camera", (work / "many").string()});
    auto catalog = bridge.request({{"id", "c"}, {"command", "import-catalog"}, {"cameraId", bridge.id}});
    json tokens = json::array();
    for (const auto& f : catalog["result"]["files"]) tokens.push_back(f["token"]);
    fs::path out = work / ("ours-many-" + std::to_string(run));
    auto t0 = Clock::now();
    auto reply = bridge.request({{"id", "d"},
                                 {"command", "import-download"},
                                 {"cameraId", bridge.id},
                                 {"tokens", tokens},
                                 {"directory", out.string()}});
    best.oursMany = std::min(best.oursMany, seconds(t0, Clock::now()));
    if (reply["result"]["files"].size() != kManyFiles) throw std::runtime_error("import incomplete");
    fs::remove_all(out);
}

// The tool on the many card: --get-all-files.
void toolOnManyCard(const fs::path& work, int run, Best& best) {
    fs::path out = work / ("tool-many-" + std::to_string(run));
    fs::create_directories(out);
    best.toolMany = std::min(best.toolMany, runTool({"gphoto2", "--port", "disk:" + (work / "many").string(),
                                                     "--camera", "Directory Browse", "--get-all-files"},
                                                    out));
    fs::remove_all(out);
}

void printBest(const Best& best, int rounds) {
    const double mb = static_cast<double>(kBigSize) / (1 << 20);
    std::printf("best of %d rounds, alternating camlink and gphoto2 on the same folder camera\n", rounds);
    std::printf(
        "tether latency, 25 MB file added -> \"downloaded\": %.3f s (includes up to %d ms of re-listing interval "
        "of a camera without events, and the flushes to storage)\n",
        best.latency, 500);
    printDownload(mb, best.oursBig, best.toolBig, best.toolStart);
    std::printf(
        "import 200 x 2 MB: camlink %.3f s (%.1f files/s), gphoto2 --get-all-files %.3f s (%.1f files/s), "
        "ratio %.2f\n",
        best.oursMany, kManyFiles / best.oursMany, best.toolMany, kManyFiles / best.toolMany,
        best.toolMany / best.oursMany);
    bench::summarize({"camlink tether latency, 25 MB file added on a folder camera", "s", best.latency});
    bench::summarize({"camlink download, 25 MB from a folder camera", "MB/s", mb / best.oursBig, mb / best.toolBig,
                      "gphoto2 --get-file", best.toolBig / best.oursBig});
    bench::summarize({"camlink import, 200 x 2 MB from a folder camera", "files/s", kManyFiles / best.oursMany,
                      kManyFiles / best.toolMany, "gphoto2 --get-all-files", best.toolMany / best.oursMany});
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    fs::path work = fs::temp_directory_path() / ("camlink-bench-" + std::to_string(getpid()));
    writeCards(work);
    Best best;
    for (int r = 0; r < rounds; ++r) {
        bridgeOnBigCard(work, r, best);
        toolOnBigCard(work, r, best);
        bridgeOnManyCard(work, r, best);
        toolOnManyCard(work, r, best);
    }
    printBest(best, rounds);
    fs::remove_all(work);
    return 0;
}
