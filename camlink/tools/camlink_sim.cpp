// camlink_sim: the camera bridge process over cameras without hardware, for
// tests, benchmarks and the demo. Never installed as the bridge itself.
//
//   camlink_sim [--scenario FILE] [--control-fd N]
//       simulated cameras, scripted by the command lines of FILE (run at
//       start-up) and of the file descriptor N (read as they arrive); a line
//       "sleep MS" pauses the script.
//   camlink_sim --folder-camera FOLDER [--folder-camera FOLDER2 ...] [--sysfs ROOT]
//       folders served by libgphoto2's Directory Browse driver, each shown as
//       a USB device of a sysfs-like tree: ROOT/1-1, ROOT/1-2, ... (made in
//       a temporary folder when ROOT is not given). Removing a device folder
//       of that tree unplugs its camera.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera_platform_gphoto.hpp"
#include "camera_platform_double.hpp"
#include "run.hpp"

namespace {

void writeAttr(const std::filesystem::path& dir, const char* name, const std::string& value) {
    std::ofstream(dir / name) << value << "\n";
}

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

}  // namespace

int main(int argc, char** argv) {
    std::string scenario;
    int controlFd = -1;
    std::vector<std::string> folders;
    std::string sysfs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "camlink_sim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--scenario") scenario = value();
        else if (a == "--control-fd") controlFd = std::stoi(value());
        else if (a == "--folder-camera") folders.push_back(value());
        else if (a == "--sysfs") sysfs = value();
        else {
            std::fprintf(stderr, "camlink_sim: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    camlink::EventLoop loop;
    if (!folders.empty()) {
        bool madeTree = false;
        if (sysfs.empty()) {
            char tmpl[] = "/tmp/camlink-sysfs-XXXXXX";
            if (!::mkdtemp(tmpl)) return 2;
            sysfs = tmpl;
            madeTree = true;
        }
        camlink::GphotoOptions options;
        options.sysfsRoot = sysfs;
        options.detectUsbCameras = false;
        for (std::size_t k = 0; k < folders.size(); ++k) {
            std::string name = "1-" + std::to_string(k + 1);
            if (madeTree) {
                auto dir = std::filesystem::path(sysfs) / name;
                std::filesystem::create_directories(dir);
                writeAttr(dir, "busnum", "1");
                writeAttr(dir, "devnum", std::to_string(k + 2));
                writeAttr(dir, "devpath", std::to_string(k + 1));
                writeAttr(dir, "idVendor", "04a9");
                writeAttr(dir, "idProduct", "32b4");
                writeAttr(dir, "serial", "FOLDER" + std::to_string(k + 1));
            }
            options.folderCameras.push_back({std::filesystem::absolute(folders[k]).lexically_normal().string(), name});
        }
        auto* platform = new camlink::GphotoPlatform(loop, options);
        int status = camlink::runBridgeProcess(loop, *platform);
        if (madeTree) {
            std::error_code ec;
            std::filesystem::remove_all(sysfs, ec);
        }
        _exit(status);
    }
    auto* sim = new camlink::CameraPlatformDouble(loop);
    int status = camlink::runBridgeProcess(loop, *sim, [&] {
        std::thread([&loop, sim, scenario, controlFd] {
            if (!scenario.empty()) {
                std::ifstream in(scenario);
                if (!in) std::fprintf(stderr, "camlink_sim: cannot read %s\n", scenario.c_str());
                feed(loop, *sim, in);
            }
            if (controlFd >= 0) {
                FILE* f = ::fdopen(controlFd, "r");
                if (!f) return;
                char* buf = nullptr;
                size_t cap = 0;
                ssize_t n;
                while ((n = ::getline(&buf, &cap, f)) > 0) {
                    std::string line(buf, static_cast<std::size_t>(n));
                    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
                    std::istringstream one(line);
                    feed(loop, *sim, one);
                }
                std::free(buf);
            }
        }).detach();
    });
    _exit(status);
}
