// Export speed: a 6000 x 4000 export from a 6000 x 4000 16-bit source,
// (a) plain (full geometry chain with a small rotation, bicubic, mono mix,
// tone) and (b) with sharpening, pop and all three detail passes, on one
// worker and on every core, against a libvips pipeline doing the nearest
// equivalent work (decode into memory, bicubic affine rotation, 3-to-1
// recombination, 65536-entry tone lookup), in the same run, alternating.
//
// finalpass_bench [rounds] [scratch-folder]
#include "engine.hpp"
#include "kernels_lanes.hpp"

#include "common/cores.hpp"
#include "summary.hpp"

#include <vips/vips8>

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int W = 6000, H = 4000;
constexpr double kAngleDegrees = 1.5;

// Writes headerless, interleaved 16-bit RGB in the machine's byte order, one row buffer at a time.
// The generator starts from a fixed state, so every call writes the same picture: 6000 x 4000 x 6
// = 144,000,000 bytes, the size main checks before reusing the file.
void writeSource(const std::string& path) {
    std::vector<uint16_t> row(static_cast<size_t>(W) * 3);
    std::ofstream out(path, std::ios::binary);
    uint32_t state = 1;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            state = state * 1664525u + 1013904223u;
            // The top 8 bits give -128 to 127, so the noise added below spans -2048 to 2032. One
            // value serves all three channels of a pixel.
            const int noise = static_cast<int>(state >> 24) - 128;
            const bool tile = ((x / 40) + (y / 40)) % 2 == 0;
            const int r = x * 65535 / (W - 1), g = tile ? 48000 : 12000, b = y * 65535 / (H - 1);
            // The clamp must come before the cast: at x = 0 a noise of -128 gives -2048, which
            // would wrap to 63488 instead of staying at 0.
            row[x * 3 + 0] = static_cast<uint16_t>(std::clamp(r + noise * 16, 0, 65535));
            row[x * 3 + 1] = static_cast<uint16_t>(std::clamp(g + noise * 16, 0, 65535));
            row[x * 3 + 2] = static_cast<uint16_t>(std::clamp(b + noise * 16, 0, 65535));
        }
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * 2));
    }
}

// Builds the job text that the engine reads from disk. Angle, mix weights and tone exponent repeat
// those of runPeer and its table; change them on both sides together, or the two pipelines no
// longer do comparable work.
nlohmann::json makeJob(const std::string& input, const std::string& output, bool treated) {
    const double a = kAngleDegrees * M_PI / 180.0;
    std::vector<double> p(46, 0.0);
    p[0] = W, p[1] = H, p[2] = W, p[3] = H;
    p[12] = W, p[13] = H, p[14] = 0;
    p[19] = 1;
    p[20] = W, p[21] = H;
    p[24] = 1, p[25] = 1;
    p[26] = std::cos(a), p[27] = std::sin(a), p[28] = 1;
    // The treated job differs from the plain one only in these four entries and in the details
    // list below.
    if (treated) p[15] = 40, p[16] = 40, p[17] = 40, p[18] = 50;
    nlohmann::json spectral = nlohmann::json::array();
    // A 33 x 33 x 33 table, 35,937 entries, with b running fastest and r slowest. The weights add
    // up to 1, so the last entry is 255; full r alone (32, 0, 0) gives 76.5.
    const int n = 33;
    for (int r = 0; r < n; ++r)
        for (int g = 0; g < n; ++g)
            for (int b = 0; b < n; ++b) spectral.push_back((0.3 * r + 0.5 * g + 0.2 * b) * 255.0 / (n - 1));
    nlohmann::json tone = nlohmann::json::array();
    for (int k = 0; k < 256; ++k) tone.push_back(255.0 * std::pow(k / 255.0, 0.8));
    nlohmann::json j = {{"params", p}, {"spectral", spectral}, {"tone", tone}, {"input", input}, {"output", output}};
    if (treated) j["details"] = {30, 25, 40, 3};
    return j;
}

// Processor time of the whole process (every thread), in seconds: on a shared
// machine it shows the work done even when others stretch the wall time.
double cpuSeconds() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The libvips peer, from the 16-bit file to the float file.
void runPeer(const std::string& input, const std::string& output, const std::vector<float>& lut) {
    const double a = kAngleDegrees * M_PI / 180.0, c = std::cos(a), s = std::sin(a);
    const double mx = (W - 1) * 0.5, my = (H - 1) * 0.5;
    // rawload by itself only opens the file lazily; copy_memory forces the whole picture into
    // memory first, so the rotation samples from memory.
    vips::VImage src =
        vips::VImage::rawload(input.c_str(), W, H, 3, vips::VImage::option()->set("format", VIPS_FORMAT_USHORT))
            .copy_memory();
    // The output area keeps the frame at W x H instead of growing it to hold the rotated corners.
    // The offsets make the centre (2999.5, 1999.5) map to itself: for x, c*mx - s*my + odx comes
    // out as mx.
    vips::VImage rotated =
        src.affine({c, -s, s, c}, vips::VImage::option()
                                      ->set("interpolate", vips::VInterpolate::new_from_name("bicubic"))
                                      ->set("oarea", std::vector<int>{0, 0, W, H})
                                      ->set("odx", mx - (c * mx - s * my))
                                      ->set("ody", my - (s * mx + c * my)));
    double weights[3] = {0.3, 0.5, 0.2};
    // A matrix 3 wide and 1 high turns three bands into one. recomb yields float, and the cast
    // brings it back to 0..65535 so that each pixel can index the 65536-entry table.
    vips::VImage mono = rotated.recomb(vips::VImage::new_matrix(3, 1, weights, 3)).cast(VIPS_FORMAT_USHORT);
    // This wraps the caller's memory without copying it, so lut must stay alive and unchanged
    // until rawsave has finished.
    vips::VImage table = vips::VImage::new_from_memory(const_cast<float*>(lut.data()), lut.size() * sizeof(float),
                                                       65536, 1, 1, VIPS_FORMAT_FLOAT);
    // libvips evaluates on demand: the rotation, mix and lookup run here, as rawsave pulls pixels
    // through.
    mono.maplut(table).rawsave(output.c_str());
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count yields the upper
// middle value: of 4 samples, the third smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is no number becomes 0 and is raised to 1, so each series has at least one sample.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::filesystem::path dir =
        argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "finalpass-bench";
    std::filesystem::create_directories(dir);
    const std::string source = (dir / "source.rgb16").string();
    // The scratch folder is kept between runs and the source reused if its size matches. Only the
    // size is compared, so after changing the pattern in writeSource, delete the old file.
    if (!std::filesystem::exists(source) || std::filesystem::file_size(source) != uint64_t{W} * H * 6)
        writeSource(source);
    const std::string plainJob = (dir / "plain.json").string(), treatedJob = (dir / "treated.json").string();
    // The temporary stream closes at the end of the statement, so the job is complete on disk
    // before an engine opens it.
    std::ofstream(plainJob) << makeJob(source, (dir / "plain.f32").string(), false).dump();
    std::ofstream(treatedJob) << makeJob(source, (dir / "treated.f32").string(), true).dump();

    if (VIPS_INIT(argv[0])) {
        std::fprintf(stderr, "libvips cannot start\n");
        return 1;
    }
    // With the operation cache on, later rounds could reuse results of the same libvips calls
    // instead of computing them.
    vips_cache_set_max(0);
    std::vector<float> lut(65536);
    for (int i = 0; i < 65536; ++i) lut[i] = static_cast<float>(255.0 * std::pow(i / 65535.0, 0.8));

    const unsigned cores = common::availableCores();
    finalpass::Engine one(finalpass::makeCpuDevice(1));
    finalpass::Engine all(finalpass::makeCpuDevice(0));
    // Each engine runs the plain job once here, outside the timed samples.
    std::printf("device: %s / %s\n", one.run(plainJob).device.c_str(), all.run(plainJob).device.c_str());
    // Indexed by the enum value of activeLanes, so the order must follow that enum.
    const char* lanes[] = {"scalar", "SSE4.1 lanes", "AVX2 lanes"};
    std::printf("kernels: %s\n", lanes[static_cast<int>(finalpass::kernels::activeLanes())]);
    std::printf("6000x4000 export, median of %d rounds; wall and processor time of each whole run\n\n", rounds);

    const std::string peerOut = (dir / "peer.f32").string();
    // Keys are a pipeline name, a space and "1" or "N", such as "a N". The report rebuilds them
    // from parts, and an unknown key would quietly give a median of 0.
    std::map<std::string, std::vector<double>> wall, gpu, cpu;
    // The processor clock is read outside the wall interval, and its difference drops the work of
    // earlier runs.
    auto timed = [&](const std::string& key, auto&& work) {
        const double c0 = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        work();
        wall[key].push_back(seconds(start));
        cpu[key].push_back(cpuSeconds() - c0);
    };
    auto ours = [&](const std::string& key, finalpass::Engine& e, const std::string& job) {
        timed(key, [&] { gpu[key].push_back(e.run(job).gpuMs / 1000.0); });
    };
    for (int r = 0; r < rounds; ++r) {
        // This setting is global to libvips, so it has to change before each peer run; the engines
        // got their worker counts when they were made.
        vips_concurrency_set(1);
        timed("peer 1", [&] { runPeer(source, peerOut, lut); });
        ours("a 1", one, plainJob);
        ours("b 1", one, treatedJob);
        vips_concurrency_set(static_cast<int>(cores));
        timed("peer N", [&] { runPeer(source, peerOut, lut); });
        ours("a N", all, plainJob);
        ours("b N", all, treatedJob);
    }

    const double px = double(W) * H;
    // Seconds to nanoseconds over 24 million pixels: a median of 1.2 s prints as 50.0.
    auto ns = [&](const std::string& k) { return median(wall[k]) * 1e9 / px; };
    auto cns = [&](const std::string& k) { return median(cpu[k]) * 1e9 / px; };
    auto gns = [&](const std::string& k) { return median(gpu[k]) * 1e9 / px; };
    const std::string n = std::to_string(cores) + " thr";
    std::printf("%-38s %10s %10s %10s %10s\n", "ns per output pixel", "wall 1 thr", ("wall " + n).c_str(), "cpu 1 thr",
                ("cpu " + n).c_str());
    auto line = [&](const char* label, const std::string& k) {
        std::printf("%-38s %10.1f %10.1f %10.1f %10.1f\n", label, ns(k + " 1"), ns(k + " N"), cns(k + " 1"),
                    cns(k + " N"));
    };
    line("libvips peer", "peer");
    line("(a) plain export", "a");
    line("(b) sharpen + pop + 3 detail passes", "b");
    std::printf("%-38s %10.1f %10.1f\n", "(a) compute passes only (gpuMs)", gns("a 1"), gns("a N"));
    std::printf("%-38s %10.1f %10.1f\n", "(b) compute passes only (gpuMs)", gns("b 1"), gns("b N"));
    std::printf("\nratio to the peer at the same thread count (goals: a <= 0.6, b <= 1.5)\n");
    // Divides one median by the other, not round by round; below 1 means less time than the peer.
    auto ratio = [&](const char* label, const std::string& k) {
        std::printf("%-38s %10.2f %10.2f %10.2f %10.2f\n", label, ns(k + " 1") / ns("peer 1"),
                    ns(k + " N") / ns("peer N"), cns(k + " 1") / cns("peer 1"), cns(k + " N") / cns("peer N"));
    };
    ratio("(a) / peer", "a");
    ratio("(b) / peer", "b");
    // The goal is passed on as text only; nothing here compares it with the ratio.
    auto figures = [&](const char* work, const std::string& k, const char* goal) {
        for (const std::string& t : {std::string("1"), std::string("N")}) {
            const std::string threads = t == "1" ? "1 thread" : std::to_string(cores) + " threads";
            bench::summarize({std::string(work) + ", " + threads, "ns/px", ns(k + " " + t), ns("peer " + t), "libvips",
                              ns(k + " " + t) / ns("peer " + t), goal});
        }
    };
    figures("finalpass 6000x4000 export, plain", "a", "<= 0.6");
    figures("finalpass 6000x4000 export, sharpen + pop + 3 detail passes", "b", "<= 1.5");
    std::printf("\nthread scaling, wall time at 1 thread / at %u threads\n", cores);
    std::printf("%-38s %10.2f\n%-38s %10.2f\n%-38s %10.2f\n", "peer", ns("peer 1") / ns("peer N"), "(a)",
                ns("a 1") / ns("a N"), "(b)", ns("b 1") / ns("b N"));
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    // Linux gives ru_maxrss in kilobytes. It is the peak of the one process, so peer and engines
    // share this figure.
    std::printf("\npeak resident memory of the whole run: %ld MB\n", ru.ru_maxrss / 1024);
    vips_shutdown();
    return 0;
}
