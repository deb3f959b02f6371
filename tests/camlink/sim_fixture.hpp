// The bridge in process over simulated cameras: the test thread is the
// event thread, and every written message is kept for inspection.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "camera_platform_double.hpp"
#include "event_loop_double.hpp"
#include "run_process.hpp"

namespace camlink_test {

using nlohmann::json;

class SimBridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bridge = std::make_unique<camlink::CameraBridge>(loop, sim,
                                                         [this](const std::string& line) { lines.push_back(line); });
        bridge->setExitAction([this] { exited = true; });
        bridge->start();
        take();
    }
    void TearDown() override { bridge.reset(); }

    // Runs a platform script line and everything it sets off.
    void sim_(const std::string& line) {
        ASSERT_EQ(sim.command(line), "") << line;
        loop.drain();
    }
    void request(const json& r) {
        bridge->handle(r);
        loop.drain();
    }
    // Every message written since the last call, parsed.
    std::vector<json> take() {
        std::vector<json> out;
        for (const auto& l : lines) out.push_back(json::parse(l));
        lines.clear();
        return out;
    }
    // A camera that is attached, open and ready.
    void readyCamera(const std::string& simName = "cam", const std::string& extra = "") {
        sim_("camera " + simName + " uuid=" + simName + "-id name=Nikon%20D750 kind=Camera serial=S1 " + extra);
        take();
    }
    json reply(const json& r) {
        request(r);
        auto msgs = take();
        for (const auto& m : msgs)
            if (m["type"] == "response") return m;
        ADD_FAILURE() << "no reply to " << r.dump();
        return json();
    }
    static std::vector<json> ofType(const std::vector<json>& msgs, const std::string& type) {
        std::vector<json> out;
        for (const auto& m : msgs)
            if (m["type"] == type) out.push_back(m);
        return out;
    }

    camlink::EventLoopDouble loop;
    camlink::CameraPlatformDouble sim{loop};
    std::vector<std::string> lines;
    std::unique_ptr<camlink::CameraBridge> bridge;
    testsupport::TempDir tmp;
    bool exited = false;
};

}  // namespace camlink_test
