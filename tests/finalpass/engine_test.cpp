// The engine with chosen devices: results independent of the worker count,
// the pass chain, and the failures of device operations.
#include "compute_device_double.hpp"
#include "engine.hpp"
#include "export_error.hpp"
#include "job_fixture.hpp"
#include "kernels.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using finalpass::DeviceFaults;
using finalpass::Engine;
using finalpass::ExportError;
using testsupport::readBytes;
using testsupport::TempDir;

constexpr int W = 257, H = 193;  // several tiles of work, odd sizes

// Holds the source both in memory, for the reference functions, and on disk, for the engine. Both
// sides also take their parameters from p, so a change to p has to come before job() and
// referenceBase() alike.
struct Fixture {
    TempDir dir;
    std::string source = fixture::sourceBytes(W, H);
    std::vector<double> p = fixture::params(W, H, true);
    Fixture() {
        p[15] = 50, p[16] = -30, p[17] = 80, p[18] = 60;
        testsupport::writeBytes(dir / "src.raw", source);
    }
    // Writes the job and returns its path. A null leaves the details key out altogether, and a
    // second call with the same name replaces the earlier job file.
    std::string job(const nlohmann::json& details = nullptr, const std::string& name = "job.json") {
        auto j = fixture::job(p, (dir / "src.raw").string(), (dir / "out.raw").string());
        if (!details.is_null()) j["details"] = details;
        fixture::writeJob(dir / name, j);
        return (dir / name).string();
    }
};

// The base pass computed directly with the kernel functions.
std::vector<float> referenceBase(const Fixture& f) {
    using namespace finalpass::kernels;
    // The kernels take floats, so the doubles are narrowed first. The tables come from the same
    // helper that builds the engine's jobs, which keeps both sides on equal input.
    std::vector<float> p(f.p.begin(), f.p.end());
    auto j = fixture::job(f.p, "", "");
    std::vector<float> lut = j["spectral"].get<std::vector<float>>(), tone = j["tone"].get<std::vector<float>>();
    // The source bytes are 16-bit samples, three to a pixel, so 257 x 193 pixels give 148,803 of
    // them.
    std::vector<uint16_t> samples(f.source.size() / 2);
    std::memcpy(samples.data(), f.source.data(), f.source.size());
    std::vector<float> dst(W * H);
    BaseMonoArgs a{makeSource(samples.data(), p.data()), dst.data(), p.data(), lut.data(), tone.data(), 3, 17};
    // One call computes one output pixel from its index, here in plain order on a single thread.
    for (uint64_t id = 0; id < dst.size(); ++id) baseMono(id, a);
    return dst;
}

std::vector<float> referenceDetail(const std::vector<float>& src, float mode, float amount, float radius) {
    using namespace finalpass::kernels;
    // Each pass reads one image and writes another, so the calls can be nested to form a chain.
    // The five parameters are the size, the mode, the amount and the radius.
    std::vector<float> dst(src.size());
    const float p[5] = {float(W), float(H), mode, amount, radius};
    DetailMonoArgs a{src.data(), dst.data(), p};
    for (uint64_t id = 0; id < dst.size(); ++id) detailMono(id, a);
    return dst;
}

TEST(Engine, OutputIsTheKernelsResultWhateverTheWorkerCount) {
    Fixture f;
    const std::vector<float> base = referenceBase(f);
    // Mode 1, then mode 3 on its result; mode 2 is below the threshold.
    const std::vector<float> detailed = referenceDetail(referenceDetail(base, 1, 30, 2), 3, 40, 2);
    // One fixture serves all four counts, and every engine is measured against the same reference.
    for (unsigned threads : {1u, 2u, 3u, 4u}) {
        Engine engine(finalpass::makeCpuDevice(threads));
        auto reply = engine.run(f.job());
        EXPECT_EQ(reply.jobs, 1);
        EXPECT_FALSE(reply.details);
        EXPECT_GE(reply.gpuMs, 0.0);
        // The name must use the singular for one worker and the plural otherwise.
        EXPECT_NE(reply.device.find(std::to_string(threads) + (threads == 1 ? " thread" : " threads")),
                  std::string::npos)
            << reply.device;
        // Exact equality is intended: dividing the pixels among workers must not change a single
        // value, so no tolerance is given.
        EXPECT_EQ(fixture::floats(readBytes(f.dir / "out.raw")), base) << threads << " threads";

        reply = engine.run(f.job(nlohmann::json::array({30, 0.00005, 40, 2})));
        // The same engine runs its second job here, so the count rises to 2.
        EXPECT_EQ(reply.jobs, 2);
        EXPECT_TRUE(reply.details);
        EXPECT_EQ(fixture::floats(readBytes(f.dir / "out.raw")), detailed) << threads << " threads";
    }
}

// A negative amount runs a pass as well, since the threshold looks at its size and not its sign.
// Each pass takes the result of the one before, so the nesting gives the order 1, 2, 3.
TEST(Engine, ThreeDetailPassesChainInOrder) {
    Fixture f;
    const auto want =
        referenceDetail(referenceDetail(referenceDetail(referenceBase(f), 1, -20, 3), 2, 70, 3), 3, 90, 3);
    Engine engine(finalpass::makeCpuDevice(2));
    engine.run(f.job(nlohmann::json::array({-20, 70, 90, 3})));
    EXPECT_EQ(fixture::floats(readBytes(f.dir / "out.raw")), want);
}

// Images of 4 MiB and more are kept by the device for the next job of the
// same size: nothing of an earlier job may show through in a later output.
TEST(Engine, ImagesKeptFromAnEarlierJobAreOverwrittenWhole) {
    // 1024 x 1024 floats are exactly 4 MiB, the smallest image that is kept.
    constexpr int w = 1024, h = 1024;
    TempDir dir;
    testsupport::writeBytes(dir / "src.raw", fixture::sourceBytes(w, h));
    // The two kinds of job differ in their parameters and in the detail passes, but not in image
    // size, so they compete for the same kept images.
    auto job = [&](bool treated, const std::string& output) {
        std::vector<double> p = fixture::params(w, h, treated);
        if (treated) {
            p[15] = 50, p[16] = 50, p[17] = 50, p[18] = 60;
        } else {
            p[10] = 3.5, p[11] = 2, p[12] = w - 9, p[13] = h - 5;  // fill grey around the image
        }
        auto j = fixture::job(p, (dir / "src.raw").string(), (dir / output).string());
        if (treated) j["details"] = {30, 20, 40, 2};
        const std::string path = (dir / (output + ".json")).string();
        fixture::writeJob(path, j);
        return path;
    };
    // The plain job follows a treated one on the same engine, and its grey border would expose
    // leftovers. The treated job then runs again over the plain one's remains.
    Engine shared(finalpass::makeCpuDevice(2));
    shared.run(job(true, "treated.raw"));
    shared.run(job(false, "plain.raw"));
    shared.run(job(true, "treated-again.raw"));
    // An engine that has run nothing before supplies the image against which the reused one is
    // judged.
    Engine fresh(finalpass::makeCpuDevice(2));
    fresh.run(job(false, "plain-fresh.raw"));
    EXPECT_TRUE(readBytes(dir / "plain.raw") == readBytes(dir / "plain-fresh.raw"));
    EXPECT_TRUE(readBytes(dir / "treated.raw") == readBytes(dir / "treated-again.raw"));
}

TEST(Engine, DeviceFailuresAreReportedAndLeaveTheEngineUsable) {
    struct Case {
        const char* name;
        DeviceFaults faults;
        bool details;
        int code;
        std::string description;
    };
    // clang-format off
    auto buffer = [](int n) { DeviceFaults f; f.failBufferNumber = n; return f; };
    auto encoder = [](int n) { DeviceFaults f; f.failPassNumber = n; return f; };
    // clang-format on
    DeviceFaults noPassList, silent, lost;
    noPassList.failPassList = true;
    // A failure without a message falls back to the general error 7; one with a message passes its
    // text on with code 0.
    silent.failExecution = true;
    lost.failExecution = true;
    lost.executionError = "the device was lost";
    // The same kind of fault gets another code in the detail stage: a failed buffer is 6 for the
    // base pass but 8 for the second image, and a failed encoder is 6 or 9.
    const Case cases[] = {
        {"source buffer", buffer(1), false, 6, "allocation (error 6)"},
        {"output buffer", buffer(2), false, 6, "allocation (error 6)"},
        {"table buffer", buffer(4), false, 6, "allocation (error 6)"},
        {"command buffer", noPassList, false, 6, "allocation (error 6)"},
        {"first encoder", encoder(1), true, 6, "allocation (error 6)"},
        {"second image", buffer(7), true, 8, "detail allocation (error 8)"},
        {"detail encoder", encoder(3), true, 9, "detail encoder (error 9)"},
        {"silent failure", silent, false, 7, "Metal command (error 7)"},
        {"device error", lost, false, 0, "the device was lost"},
    };
    for (const Case& c : cases) {
        Fixture f;
        Engine engine(finalpass::makeFaultyDevice(finalpass::makeCpuDevice(1), c.faults));
        // Amounts of 10, 10 and 0 ask for two detail passes after the base pass, so a third
        // encoder exists to fail.
        const auto job = f.job(c.details ? nlohmann::json::array({10, 10, 0, 1}) : nlohmann::json());
        try {
            engine.run(job);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const ExportError& e) {
            EXPECT_EQ(e.code(), c.code) << c.name;
            EXPECT_EQ(std::string(e.what()), c.description) << c.name;
        }
        // The failure must come before the output file is created, and the failed job must not be
        // counted.
        EXPECT_FALSE(std::filesystem::exists(f.dir / "out.raw")) << c.name;
        EXPECT_EQ(engine.jobs(), 0);
        // A numbered fault strikes once, so the same engine has to complete the same job on the
        // second try and count it as its first. The other two kinds carry no number, and no retry
        // is made for them.
        if (!c.faults.failPassList && !c.faults.failExecution) {
            EXPECT_EQ(engine.run(job).jobs, 1) << c.name;
        }
    }
}

}  // namespace
