// camlink_vcamera_bench: the bridge itself (camlink, on a USB bus faked by
// umockdev) against `gphoto2` on libgphoto2's virtual PTP camera (built by
// scripts/build-vcamera), alternating the two in one run:
//   1. download throughput: one 25 MB import-download vs gphoto2 --get-file
//      (and gphoto2 --num-files for the tool's start-up: process, drivers,
//      PTP session);
//   2. tether latency: a 25 MB shot taken on the camera (PTP ObjectAdded)
//      -> "downloaded", vs gphoto2 --wait-event-and-download=FILEADDED
//      (whose time includes its start-up, given beside it).
// Usage: camlink_vcamera_bench [rounds]   (needs gphoto2 and umockdev-run)
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

const std::string kIolibs = std::string(VX_BUILD_DIR) + "/vcamera/iolibs";
const std::string kRunner = "/usr/bin/umockdev-run";

void writeFile(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A JPEG-framed file of `size` bytes: the virtual camera copies JPEGs when
// a shot is taken.
std::string jpegOfSize(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    data[0] = '\xFF', data[1] = '\xD8', data[size - 2] = '\xFF', data[size - 1] = '\xD9';
    return data;
}

// The camera is asked for a shot the way a person takes one on the camera.
void shootOnCamera(const fs::path& events) {
    writeFile(events.string() + ".new", "added\n");
    fs::rename(events.string() + ".new", events);
}

constexpr std::size_t kBigSize = 25u << 20;

// The camera's card with one 25 MB JPEG, and the umockdev description of
// the USB bus it sits on.
void writeCamera(const fs::path& work) {
    fs::create_directories(work / "card/DCIM/100NIKON");
    writeFile(work / "card/DCIM/100NIKON/BIG_0001.JPG", jpegOfSize(kBigSize));
    writeFile(work / "camera.umockdev",
              "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2\nN: bus/usb/001/001\nE: DEVTYPE=usb_device\n"
              "E: BUSNUM=001\nE: DEVNUM=001\nE: SUBSYSTEM=usb\nA: busnum=1\nA: devnum=1\nA: devpath=2\n"
              "A: idVendor=04b0\nA: idProduct=0437\n\nP: /devices/pci0000:00/0000:00:14.0\nE: SUBSYSTEM=pci\n");
}

// The best time of each measure over the rounds.
struct Best {
    double oursBig = 1e9, toolBig = 1e9, toolStart = 1e9, oursLatency = 1e9, toolLatency = 1e9;
};

// Ours: the 25 MB import-download, then the tether latency of a shot taken
// on the camera, in one bridge process on the faked bus.
void bridgeRound(const fs::path& work, const std::string& env, Best& best) {
    const fs::path events = work / "events";
    Bridge bridge(kRunner, {"-d", (work / "camera.umockdev").string(), "--", "/bin/sh", "-c",
                            "exec env " + env + " " + std::string(VX_BIN_DIR) + "/camlink"});
    auto catalog = bridge.request({{"id", "c"}, {"command", "import-catalog"}, {"cameraId", bridge.id}});
    std::string token;
    for (const auto& f : catalog["result"]["files"])
        if (f["name"] == "BIG_0001.JPG") token = f["token"];
    fs::path out = work / "ours-big";
    auto t0 = Clock::now();
    auto reply = bridge.request({{"id", "d"},
                                 {"command", "import-download"},
                                 {"cameraId", bridge.id},
                                 {"tokens", {token}},
                                 {"directory", out.string()}});
    best.oursBig = std::min(best.oursBig, seconds(t0, Clock::now()));
    if (!reply["result"]["files"][0].contains("path")) throw std::runtime_error("download failed");
    fs::remove_all(out);

    bridge.request(
        {{"id", "b"}, {"command", "begin"}, {"sessionId", "bench"}, {"directory", (work / "tether").string()}});
    auto t1 = Clock::now();
    shootOnCamera(events);
    if (!bridge.child.waitForType("downloaded", 120)) throw std::runtime_error("no tether download");
    best.oursLatency = std::min(best.oursLatency, seconds(t1, Clock::now()));
    bridge.request({{"id", "e"}, {"command", "end"}});
    fs::remove_all(work / "tether");
}

// The tool: --get-file, --num-files for its start-up, and
// --wait-event-and-download for a shot taken on the camera.
void toolRound(const fs::path& work, Best& best) {
    // The tool runs under the same faked USB bus as the bridge, so both pay
    // umockdev's preload on every system call.
    const std::vector<std::string> tool = {kRunner,       "-d",       (work / "camera.umockdev").string(),
                                           "--",          "gphoto2",  "--port",
                                           "usb:001,001", "--camera", "Nikon DSC D750"};
    auto toolWith = [&](std::vector<std::string> more) {
        std::vector<std::string> a = tool;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    fs::path out = work / "tool";
    fs::create_directories(out);
    best.toolBig = std::min(best.toolBig,
                            runTool(toolWith({"--folder", "/store_00010001/DCIM/100NIKON", "--get-file", "1"}), out));
    best.toolStart =
        std::min(best.toolStart, runTool(toolWith({"--folder", "/store_00010001/DCIM/100NIKON", "--num-files"}), out));
    // The shot is requested before the tool starts; it reads it at its
    // first event poll.
    shootOnCamera(work / "events");
    best.toolLatency = std::min(best.toolLatency, runTool(toolWith({"--wait-event-and-download=FILEADDED"}), out));
    fs::remove_all(out);
}

void printBest(const Best& best, int rounds) {
    const double mb = static_cast<double>(kBigSize) / (1 << 20);
    std::printf("best of %d rounds, alternating camlink and gphoto2 on libgphoto2's virtual PTP camera\n", rounds);
    printDownload(mb, best.oursBig, best.toolBig, best.toolStart);
    std::printf(
        "tether latency, 25 MB shot on the camera -> file in the session folder: camlink %.3f s (event "
        "waits of 20 ms, receipt and file flushed to storage), gphoto2 --wait-event-and-download "
        "%.3f s including its start-up (%.3f s without)\n",
        best.oursLatency, best.toolLatency, std::max(best.toolLatency - best.toolStart, 0.0));
    bench::summarize({"camlink download, 25 MB from the virtual PTP camera", "MB/s", mb / best.oursBig,
                      mb / best.toolBig, "gphoto2 --get-file", best.toolBig / best.oursBig});
    bench::summarize({"camlink tether latency, 25 MB shot on the virtual PTP camera", "s", best.oursLatency,
                      best.toolLatency, "gphoto2 --wait-event-and-download, start-up included",
                      best.oursLatency / best.toolLatency});
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    if (!fs::exists(kIolibs + "/vusb.so") || !fs::exists(kRunner)) {
        std::fprintf(stderr, "needs the virtual camera (scripts/build-vcamera %s) and umockdev-run\n", VX_BUILD_DIR);
        return 2;
    }
    fs::path work = fs::temp_directory_path() / ("camlink-vbench-" + std::to_string(getpid()));
    writeCamera(work);
    const fs::path events = work / "events";
    const std::string env =
        "IOLIBS=" + kIolibs + " VCAMERA_DIR=" + (work / "card").string() + " VCAMERA_EVENTS=" + events.string();
    ::setenv("IOLIBS", kIolibs.c_str(), 1);
    ::setenv("VCAMERA_DIR", (work / "card").c_str(), 1);
    ::setenv("VCAMERA_EVENTS", events.c_str(), 1);
    Best best;
    for (int r = 0; r < rounds; ++r) {
        bridgeRound(work, env, best);
        toolRound(work, best);
    }
    printBest(best, rounds);
    fs::remove_all(work);
    return 0;
}
