// Runs the built duoreel on a request written into a fresh folder, with small
// generated before/after pictures.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "run_process.hpp"
#include "test_pictures.hpp"

namespace duoreel_test {

inline const std::string kProgram = std::string(VX_BIN_DIR) + "/duoreel";

inline const RGB kBeforeColor{200, 40, 40};
inline const RGB kAfterColor{40, 60, 200};

// A test starts from a request that is meant to succeed, changes the keys it examines and calls
// run(). GoogleTest builds a new fixture object per test, so folder, pictures and request are not
// shared between tests.
class DuoreelRun : public ::testing::Test {
  protected:
    // The three timings add up to the duration, 0.2 + 0.5 + 0.3 = 1.0 s, but frameCount is 3 and
    // not 30, which keeps each encode short.
    void SetUp() override {
        writePPM(path("before.ppm"), 400, 300, kBeforeColor, kBeforeColor);
        writePPM(path("after.ppm"), 400, 300, kAfterColor, kAfterColor);
        // clang-format off
        request = {
            {"beforePath", path("before.ppm")}, {"afterPath", path("after.ppm")},
            {"outputPath", path("out.mp4")},    {"width", 64},
            {"height", 36},                     {"fps", 30},
            {"beforeHold", 0.2},                {"transition", 0.5},
            {"afterHold", 0.3},                 {"duration", 1.0},
            {"frameCount", 3},                  {"labels", false},
            {"backgroundColor", "#102030"},     {"quality", "high"},
            {"aspect", "fill"},
        };
        // clang-format on
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    // The request file is rewritten on each call, so a test can edit `request` and run again in
    // the same folder. Nothing is deleted here between runs.
    testsupport::ProcessResult run() {
        testsupport::writeBytes(dir / "request.json", request.dump());
        return testsupport::runProcess(kProgram, {path("request.json")}, {}, 120);
    }

    testsupport::TempDir dir;
    nlohmann::json request;
};

}  // namespace duoreel_test
