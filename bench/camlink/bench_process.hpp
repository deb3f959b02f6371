// What the camera benchmarks share: timing the gphoto2 tool as one process
// run, and a bridge process brought to a ready camera and driven by
// requests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.hpp"

namespace camlink_bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Runs the tool in `cwd` with its output discarded; its wall time in seconds.
inline double runTool(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::filesystem::current_path(cwd);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::fprintf(stderr, "%s failed (%d)\n", args[0].c_str(), st);
    return seconds(t0, Clock::now());
}

// A bridge process with one camera, ready once constructed; shut down when
// destroyed.
struct Bridge {
    camlink_test::Child child;
    std::string id;
    Bridge(const std::string& program, const std::vector<std::string>& args) : child(program, args) {
        auto ready = child.waitFor(
            [](const nlohmann::json& j) { return j["type"] == "camera-updated" && j["camera"]["ready"] == true; }, 60);
        if (!ready) throw std::runtime_error("the camera never became ready");
        id = (*ready)["camera"]["id"];
    }
    nlohmann::json request(nlohmann::json r, double timeout = 600) {
        const std::string rid = r["id"];
        child.send(r.dump());
        auto reply = child.waitForReply(rid, timeout);
        if (!reply || (*reply)["ok"] != true) throw std::runtime_error("request failed: " + r.dump());
        return *reply;
    }
    ~Bridge() {
        child.send(R"({"id":"bye","command":"shutdown"})");
        child.wait(10);
    }
};

// The 25 MB download line both benchmarks print: camlink against gphoto2,
// and gphoto2 also without its own start-up.
inline void printDownload(double mb, double ours, double tool, double toolStart) {
    std::printf(
        "download 25 MB: camlink %.3f s (%.1f MB/s), gphoto2 --get-file %.3f s (%.1f MB/s; %.3f s of it "
        "start-up), throughput ratio camlink/gphoto2 %.2f (%.2f against gphoto2 without its start-up)\n",
        ours, mb / ours, tool, mb / tool, toolStart, tool / ours, std::max(tool - toolStart, 1e-9) / ours);
}

}  // namespace camlink_bench
