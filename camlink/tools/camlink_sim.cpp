// camlink_sim: the camera bridge process over cameras without hardware, for
// tests, benchmarks and the demo. Never installed as the bridge itself.
//
//   camlink_sim [--scenario FILE] [--control-fd N]
//       simulated cameras of the platform's test double, scripted by the
//       command lines of FILE (run at start-up) and of the file descriptor N
//       (read as they arrive); a line "sleep MS" pauses the script.
//   camlink_sim --folder-camera FOLDER [--folder-camera FOLDER2 ...] [--sysfs ROOT]
//       the product's libgphoto2 platform over folders served by
//       libgphoto2's Directory Browse driver, each shown as a USB device of a
//       sysfs-like tree: ROOT/1-1, ROOT/1-2, ... (made in a temporary folder
//       when ROOT is not given). Removing a device folder of that tree
//       unplugs its camera.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera_platform_gphoto.hpp"
#include "camera_platform_double.hpp"
#include "run.hpp"

namespace {

struct Options {
    std::string scenario;
    int controlFd = -1;
    std::vector<std::string> folders;
    std::string sysfs;
};

// Reads the command line; a usage fault ends the process with status 2.
Options parseArguments(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "camlink_sim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--scenario") o.scenario = value();
        else if (a == "--control-fd") o.controlFd = std::stoi(value());
        else if (a == "--folder-camera") o.folders.push_back(value());
        else if (a == "--sysfs") o.sysfs = value();
        else {
            std::fprintf(stderr, "camlink_sim: unknown argument %s\n", a.c_str());
            std::exit(2);
        }
    }
    return o;
}

void writeAttr(const std::filesystem::path& dir, const char* name, const std::string& value) {
    std::ofstream(dir / name) << value << "\n";
}

// The sysfs entry of the `index`-th folder camera (from 1): a Canon USB
// device (vendor 04a9) with a serial number of its own.
void writeUsbDevice(const std::filesystem::path& dir, std::size_t index) {
    std::filesystem::create_directories(dir);
    writeAttr(dir, "busnum", "1");
    writeAttr(dir, "devnum", std::to_string(index + 1));
    writeAttr(dir, "devpath", std::to_string(index));
    writeAttr(dir, "idVendor", "04a9");
    writeAttr(dir, "idProduct", "32b4");
    writeAttr(dir, "serial", "FOLDER" + std::to_string(index));
}

// The bridge over folder cameras, each the USB device ROOT/1-<n> of the
// sysfs-like tree (made here, and removed at the end, when none is given).
int runOverFolderCameras(camlink::EventLoop& loop, const Options& o) {
    std::string sysfs = o.sysfs;
    const bool madeTree = sysfs.empty();
    if (madeTree) {
        char tmpl[] = "/tmp/camlink-sysfs-XXXXXX";
        if (!::mkdtemp(tmpl)) return 2;
        sysfs = tmpl;
    }
    camlink::GphotoOptions options;
    options.sysfsRoot = sysfs;
    options.detectUsbCameras = false;
    for (std::size_t k = 0; k < o.folders.size(); ++k) {
        std::string name = "1-" + std::to_string(k + 1);
        if (madeTree) writeUsbDevice(std::filesystem::path(sysfs) / name, k + 1);
        options.folderCameras.push_back({std::filesystem::absolute(o.folders[k]).lexically_normal().string(), name});
    }
    // Never destroyed, as in camlink itself: camera threads may be blocked in
    // the driver when the process ends.
    auto* platform = new camlink::GphotoPlatform(loop, options);
    int status = camlink::runBridgeProcess(loop, *platform);
    if (madeTree) {
        std::error_code ec;
        std::filesystem::remove_all(sysfs, ec);
    }
    return status;
}

// Posts each command line of `in` to the event thread; "sleep MS" pauses
// the reading, and empty lines and "#" comments are skipped.
void feed(camlink::EventLoop& loop, camlink::CameraPlatformDouble& sim, std::istream& in) {
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("sleep ", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(line.substr(6))));
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        loop.post([&sim, line] {
            std::string err = sim.command(line);
            if (!err.empty()) std::fprintf(stderr, "camlink_sim: %s: %s\n", line.c_str(), err.c_str());
        });
    }
}

// The scenario file first, then the control descriptor line by line as the
// test writes it, until it is closed.
void readScript(camlink::EventLoop& loop, camlink::CameraPlatformDouble& sim, const Options& o) {
    if (!o.scenario.empty()) {
        std::ifstream in(o.scenario);
        if (!in) std::fprintf(stderr, "camlink_sim: cannot read %s\n", o.scenario.c_str());
        feed(loop, sim, in);
    }
    if (o.controlFd < 0) return;
    FILE* f = ::fdopen(o.controlFd, "r");
    if (!f) return;
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&buf, &cap, f)) > 0) {
        std::string line(buf, static_cast<std::size_t>(n));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        std::istringstream one(line);
        feed(loop, sim, one);
    }
    std::free(buf);
}

// The bridge over scripted cameras; the script is read on a thread of its
// own once the bridge has started.
int runOverScriptedCameras(camlink::EventLoop& loop, const Options& o) {
    auto* sim = new camlink::CameraPlatformDouble(loop);
    return camlink::runBridgeProcess(
        loop, *sim, [&loop, sim, &o] { std::thread(readScript, std::ref(loop), std::ref(*sim), o).detach(); });
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseArguments(argc, argv);
    camlink::EventLoop loop;
    // The exit does not wait for the platform's threads or the script reader.
    _exit(options.folders.empty() ? runOverScriptedCameras(loop, options) : runOverFolderCameras(loop, options));
}
