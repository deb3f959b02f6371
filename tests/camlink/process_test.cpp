// The built programs driven as the host drives them: the bridge itself for
// the protocol, and camlink_sim (the bridge over simulated cameras) for
// tethered sessions end to end, including crashes mid-transfer.
#include <gmock/gmock.h>

#include <filesystem>
#include <random>
#include <set>

#include "camera_platform_double.hpp"
#include "child.hpp"
#include "run_process.hpp"

namespace camlink_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the built programs as child processes and judges them by the lines they write, their exit
// status and the files they leave. Fixed exchanges pass all input at once to runProcess and
// compare the output byte for byte, after withoutTimerSweeps has removed what depends on timing.
// The other tests keep a Child and react to messages as they arrive, each wait having a limit.
// With the simulator, requests go through standard input, while the cameras are scripted over a
// separate control descriptor or by a scenario file.
const std::string kBridge = std::string(VX_BIN_DIR) + "/camlink";
const std::string kSim = std::string(VX_BIN_DIR) + "/camlink_sim";

// Drops the presence timer's sweeps (which a slow machine may interleave)
// but keeps the sweep that a "state" request writes just before its reply.
std::string withoutTimerSweeps(const std::string& out) {
    // Matched as a whole line including the line feed, so a sweep that lists a camera is never
    // dropped.
    const std::string sweep = "{\"type\":\"camera-state\",\"cameras\":[]}\n";
    // Only the end of the reply is compared, because the id before it varies.
    const std::string stateReply = "\"result\":{\"cameras\":[]}}\n";
    std::string kept;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t nl = out.find('\n', pos);
        // The last line may lack a line feed; it then reaches to the end of the output.
        std::size_t end = nl == std::string::npos ? out.size() : nl + 1;
        std::string line = out.substr(pos, end - pos);
        std::size_t nextEnd = out.find('\n', end);
        std::string next = end < out.size()
                               ? out.substr(end, nextEnd == std::string::npos ? std::string::npos : nextEnd + 1 - end)
                               : "";
        // Looks one line ahead. For two sweeps followed by a state reply, the first is dropped,
        // since a sweep comes after it, and the second is kept, since the reply does.
        bool beforeStateReply = next.size() >= stateReply.size() &&
                                next.compare(next.size() - stateReply.size(), stateReply.size(), stateReply) == 0;
        if (line != sweep || beforeStateReply) kept += line;
        pos = end;
    }
    return kept;
}

TEST(BridgeProcess, ProtocolWithoutCamerasExactBytes) {
    // The blank line, the array, the plain words and the bare string get no reply. Command names
    // are case-sensitive, so "Begin" is unknown, and the carriage return after it does no harm.
    // Numeric ids come back as strings, 7 as "7" and 1.5 as "1.5"; a missing or boolean id comes
    // back empty.
    const std::string input =
        "{\"id\":7,\"command\":\"pause\"}\n"
        "\n"
        "[1,2]\n"
        "plain words\n"
        "\"just a string\"\n"
        "{\"command\":\"Begin\",\"id\":\"a/b\"}\r\n"
        "{\"id\":5}\n"
        "{\"command\":5,\"id\":true}\n"
        "{\"command\":\"state\"}\n"
        "{\"command\":\"end\",\"id\":1.5}\n"
        "{\"command\":\"resume\"}\n"
        "{\"command\":\"capture\",\"id\":2}\n"
        "{\"command\":\"begin\",\"id\":3,\"sessionId\":\"S\",\"directory\":\"/tmp\"}\n"
        "{\"command\":\"import-catalog\",\"id\":4}\n"
        "{\"command\":\"import-thumbnail\",\"id\":5,\"cameraId\":\"x\",\"token\":\"t\"}\n"
        "{\"command\":\"import-download\",\"id\":6,\"cameraId\":\"x\",\"tokens\":[\"t\"],\"directory\":\"/tmp\"}\n"
        "{\"command\":\"shutdown\",\"id\":\"bye\"}";  // the last line needs no line feed
    // The arguments mean nothing to the bridge and must not change its behaviour.
    auto r = testsupport::runProcess(kBridge, {"ignored", "--args"}, input, 20);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // How many timer sweeps occur depends on how long the run takes, so they have to go before the
    // exact comparison.
    r.out = withoutTimerSweeps(r.out);
    const std::string notReady = "The camera is disconnected or is still preparing its file catalog.";
    // clang-format off
    EXPECT_EQ(r.out,
              "{\"type\":\"ready\"}\n"
              "{\"type\":\"response\",\"id\":\"7\",\"ok\":false,\"error\":\"No tether session is active.\"}\n"
              "{\"type\":\"response\",\"id\":\"a\\/b\",\"ok\":false,\"error\":\"Unknown camera command.\"}\n"
              "{\"type\":\"response\",\"id\":\"5\",\"ok\":false,\"error\":\"Unknown camera command.\"}\n"
              "{\"type\":\"response\",\"id\":\"\",\"ok\":false,\"error\":\"Unknown camera command.\"}\n"
              "{\"type\":\"camera-state\",\"cameras\":[]}\n"
              "{\"type\":\"response\",\"id\":\"\",\"ok\":true,\"result\":{\"cameras\":[]}}\n"
              "{\"type\":\"response\",\"id\":\"1.5\",\"ok\":true,\"result\":{}}\n"
              "{\"type\":\"response\",\"id\":\"\",\"ok\":false,\"error\":\"Reconnect the camera before resuming.\"}\n"
              "{\"type\":\"response\",\"id\":\"2\",\"ok\":false,\"error\":\"That camera is no longer connected.\"}\n"
              "{\"type\":\"response\",\"id\":\"3\",\"ok\":false,\"error\":\"No ready camera is connected.\"}\n"
              "{\"type\":\"response\",\"id\":\"4\",\"ok\":false,\"error\":\"" + notReady + "\"}\n"
              "{\"type\":\"response\",\"id\":\"5\",\"ok\":false,\"error\":\"" + notReady + "\"}\n"
              "{\"type\":\"response\",\"id\":\"6\",\"ok\":false,\"error\":\"" + notReady + "\"}\n"
              "{\"type\":\"response\",\"id\":\"bye\",\"ok\":true,\"result\":{}}\n");
    // clang-format on
}

TEST(BridgeProcess, HostileInputIsDroppedAndServingGoesOn) {
    std::string input;
    // 20u << 20 is 20971520 bytes in one line. The bridge has to discard it up to the line feed
    // and find the start of the next request.
    input += std::string(20u << 20, 'a') + "\n";                             // longer than any request
    input += std::string(200000, '[') + std::string(200000, ']') + "\n";     // deep nesting
    input += "{\"id\":\"\xff\xfe\",\"command\":\"pause\"}\n";                // invalid UTF-8
    // The length is given because the string would otherwise end at the NUL; the 32 bytes include
    // the NUL and the line feed.
    input += std::string("{\"id\":\"nul\",\"command\":\"pause\0\"}\n", 32);  // raw NUL: not JSON
    // This is valid JSON with the wrong types, so unlike the four lines before it, it is answered:
    // with an empty id and as an unknown command.
    input += "{\"id\":{\"a\":1},\"command\":[\"pause\"]}\n";
    // An ordinary request whose reply shows that reading is still in step after the rejected
    // lines.
    input += "{\"id\":\"ok\",\"command\":\"pause\"}\n";
    input += "{\"command\":\"shutdown\",\"id\":\"bye\"}\n";
    auto r = testsupport::runProcess(kBridge, {}, input, 60);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(withoutTimerSweeps(r.out),
              "{\"type\":\"ready\"}\n"
              "{\"type\":\"response\",\"id\":\"\",\"ok\":false,\"error\":\"Unknown camera command.\"}\n"
              "{\"type\":\"response\",\"id\":\"ok\",\"ok\":false,\"error\":\"No tether session is active.\"}\n"
              "{\"type\":\"response\",\"id\":\"bye\",\"ok\":true,\"result\":{}}\n");
}

// A closed input must not be taken for a shutdown. Two sweeps after the close show that the timer
// still runs, and each is given 5 seconds for a period of 2.
TEST(BridgeProcess, EndOfInputDoesNotEndTheBridge) {
    Child bridge(kBridge, {});
    ASSERT_EQ(bridge.line(10), "{\"type\":\"ready\"}");
    bridge.closeStdin();
    // The presence sweep keeps reporting every 2 seconds.
    ASSERT_EQ(bridge.line(5), "{\"type\":\"camera-state\",\"cameras\":[]}");
    ASSERT_EQ(bridge.line(5), "{\"type\":\"camera-state\",\"cameras\":[]}");
    EXPECT_FALSE(bridge.wait(0.1));
}

// A USB device description for umockdev: a camera that libgphoto2's model
// table knows (Nikon 04b0:0437) with a PTP interface, on bus 1 port 2.
std::string umockdevCamera() {
    // Writes two lower-case digits for each byte, so 18 becomes "12". The mask keeps a value
    // within two digits, which together with the final NUL fill the buffer exactly.
    auto hex = [](const std::vector<unsigned>& bytes) {
        std::string out;
        char b[3];
        for (unsigned v : bytes) {
            std::snprintf(b, sizeof b, "%02x", v & 0xFF);
            out += b;
        }
        return out;
    };
    // clang-format off
    std::vector<unsigned> descriptors = {
        18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xb0, 0x04, 0x37, 0x04, 0x00, 0x01, 1, 2, 3, 1,  // device
        9, 2, 39, 0, 1, 1, 0, 0xc0, 1,                                                  // configuration
        9, 4, 0, 0, 3, 6, 1, 1, 0,                                                      // still-image interface
        7, 5, 0x81, 2, 0x00, 0x02, 0, 7, 5, 0x02, 2, 0x00, 0x02, 0, 7, 5, 0x83, 3, 8, 0, 9};
    // clang-format on
    return "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2\nN: bus/usb/001/005\nE: DEVNAME=/dev/bus/usb/001/005\n"
           "E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: PRODUCT=4b0/437/100\nE: TYPE=0/0/0\nE: BUSNUM=001\n"
           "E: DEVNUM=005\nE: MAJOR=189\nE: MINOR=4\nE: SUBSYSTEM=usb\nA: busnum=1\nA: devnum=5\nA: devpath=2\n"
           "A: idVendor=04b0\nA: idProduct=0437\nA: bcdDevice=0100\nA: bDeviceClass=00\nA: bNumConfigurations=1\n"
           "A: bConfigurationValue=1\nA: speed=480\nA: serial=000012345678\nH: descriptors=" +
           hex(descriptors) +
           "\n\nP: /devices/pci0000:00/0000:00:14.0/usb1\nN: bus/usb/001/001\nE: DEVNAME=/dev/bus/usb/001/001\n"
           "E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=001\nE: MAJOR=189\nE: MINOR=0\n"
           "E: SUBSYSTEM=usb\nA: busnum=1\nA: devnum=1\nA: devpath=0\nA: idVendor=1d6b\nA: idProduct=0002\n"
           "A: bDeviceClass=09\n\nP: /devices/pci0000:00/0000:00:14.0\nE: SUBSYSTEM=pci\n";
}

// The bridge itself on a faked USB bus: libgphoto2's autodetection finds
// the camera, sysfs gives its place and identity, and unplugging it is
// noticed. The fake device cannot talk PTP, so its session fails to open.
TEST(BridgeProcess, FakedUsbCameraUnderUmockdev) {
    const std::string runner = "/usr/bin/umockdev-run";
    if (!fs::exists(runner)) GTEST_SKIP() << "umockdev is not installed";
    testsupport::TempDir tmp;
    testsupport::writeBytes(tmp / "camera.umockdev", umockdevCamera());
    // The shell started below writes the path of the faked device tree to this file, without a
    // line feed, so that the test can later delete the camera's entry. It then replaces itself
    // with the bridge by exec, which leaves the bridge on the child's input and output.
    const std::string where = (tmp / "testbed").string();
    // umockdev preloads its library ahead of everything, the sanitizer
    // runtime of a sanitizer build included, which that runtime would refuse.
    Child bridge(runner,
                 {"-d", (tmp / "camera.umockdev").string(), "--", "/bin/sh", "-c",
                  "printf %s \"$UMOCKDEV_DIR\" > " + where +
                      "; ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" exec " + kBridge});
    ASSERT_EQ(bridge.line(10), "{\"type\":\"ready\"}");
    // The id joins vendor, product and serial number, and the location is built from bus 1 and
    // port 2 as 0x01200000. The camera is announced before its session is tried, hence ready and
    // open are still false.
    auto added = bridge.waitForType("camera-added", 20);
    ASSERT_TRUE(added);
    // clang-format off
    EXPECT_EQ((*added)["camera"], json({{"id", "usb-04b0-0437-000012345678"}, {"name", "Nikon DSC D750"},
                                        {"productKind", "Camera"}, {"transportType", "ICTransportTypeUSB"},
                                        {"usbLocationId", 0x01200000}, {"serialNumber", "000012345678"},
                                        {"connected", true}, {"ready", false}, {"open", false},
                                        {"canCapture", true}, {"physicalShutter", true},
                                        {"vendorId", 0x04b0}, {"productId", 0x0437}}));
    // clang-format on
    auto error = bridge.waitForType("error", 20);
    ASSERT_TRUE(error);
    // Only the beginning is compared; the reason after it comes from the attempt to open the
    // device.
    EXPECT_EQ((*error)["message"].get<std::string>().rfind("Could not open Nikon DSC D750: ", 0), 0u);
    // Unplugged: its sysfs entry goes away.
    const std::string testbed = testsupport::readBytes(where);
    // This check must stay ahead of the removals: with an empty prefix they would address the /sys
    // tree of the machine itself.
    ASSERT_FALSE(testbed.empty());
    fs::remove_all(testbed + "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2");
    // The device is also listed under the bus, and that entry has to go too, or a scan of the bus
    // would still come across it.
    fs::remove(testbed + "/sys/bus/usb/devices/1-2");
    auto removed = bridge.waitForType("camera-removed", 10);
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["cameraId"], "usb-04b0-0437-000012345678");
    bridge.send("{\"id\":\"bye\",\"command\":\"shutdown\"}");
    // The reply to the shutdown comes first, then the process ends with status 0.
    EXPECT_TRUE(bridge.waitForReply("bye", 10));
    EXPECT_EQ(bridge.wait(10), 0);
}

// A simulated camera that is attached, open and ready.
void addReadyCamera(Child& sim, const std::string& extra = "") {
    // The options are separated by spaces, so a space within a value is written as %20. The extra
    // options go at the end of the same line.
    sim.control("camera cam uuid=CAM-1 name=Sim%20Camera " + extra);
    auto ready =
        sim.waitFor([](const json& j) { return j["type"] == "camera-updated" && j["camera"]["ready"] == true; }, 10);
    // A failed assertion returns from this helper alone; the calling test carries on and fails at
    // its next wait.
    ASSERT_TRUE(ready);
}

TEST(SimProcess, TetheredSessionEndToEnd) {
    testsupport::TempDir tmp;
    const std::string session = (tmp / "shoot").string();
    Child sim(kSim, {"--control-fd", "3"}, true);
    ASSERT_EQ(sim.line(10), "{\"type\":\"ready\"}");
    addReadyCamera(sim, "chunk=2000");
    // The id is sent as a number, but the reply is awaited under the string "1", the form in which
    // the bridge returns it.
    sim.send(json({{"id", 1},
                   {"command", "begin"},
                   {"sessionId", "S"},
                   {"directory", session},
                   {"startedAt", "2024-06-01T10:20:30Z"}})
                 .dump());
    auto begun = sim.waitForReply("1", 10);
    ASSERT_TRUE(begun);
    EXPECT_EQ((*begun)["result"]["camera"]["id"], "CAM-1");

    // In chunks of 2000, a file of 5000 bytes reports progress at 2000, 4000 and 5000 bytes: 0.4,
    // 0.8 and 1.0.
    sim.control("file cam DCIM/IMG_0001.JPG size=5000");
    std::vector<json> before;
    // The messages passed over on the way are collected in before, which is where the progress
    // reports are found.
    auto done = sim.waitForType("downloaded", 10, &before);
    ASSERT_TRUE(done);
    std::vector<double> progress;
    for (const auto& m : before)
        if (m["type"] == "download-progress") progress.push_back(m["progress"]);
    EXPECT_THAT(progress, ::testing::ElementsAre(0.4, 0.8, 1.0));
    const std::string path = (*done)["path"];
    // The photograph lies directly in the session folder; the DCIM folder from the camera's name
    // is not recreated.
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(session));
    EXPECT_EQ((*done)["originalName"], "IMG_0001.JPG");
    std::string bytes = testsupport::readBytes(path);
    ASSERT_EQ(bytes.size(), 5000u);
    // The simulator derives each byte from its position, so the content can be checked without a
    // copy of the source.
    for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], camlink::simFileByte(i));
    EXPECT_EQ(json::parse(testsupport::readBytes((*done)["receiptPath"].get<std::string>()))["state"], "completed");

    // "shutdown" with a transfer pending is answered once it completes.
    sim.control("download cam manual");
    sim.control("file cam DCIM/IMG_0002.JPG size=100");
    // The condition is never true, so this is a pause of 0.3 seconds that gives the transfer time
    // to begin before the shutdown is sent.
    ASSERT_TRUE(sim.waitFor([](const json&) { return false; }, 0.3) == std::nullopt);
    sim.send("{\"id\":\"bye\",\"command\":\"shutdown\"}");
    // No reply may come while the transfer is open.
    EXPECT_FALSE(sim.waitForReply("bye", 0.5));
    sim.control("finish cam DCIM/IMG_0002.JPG");
    std::vector<json> skipped;
    ASSERT_TRUE(sim.waitForReply("bye", 10, &skipped));
    ASSERT_FALSE(skipped.empty());
    // The download is the last message before the reply, so the host learns of the file before it
    // is told that the bridge is finished.
    EXPECT_EQ(skipped.back()["type"], "downloaded");
    EXPECT_EQ(sim.wait(5), 0);
}

TEST(SimProcess, ScenarioFileScriptsTheCameras) {
    testsupport::TempDir tmp;
    // Lines are carried out in order and the one starting with # is a comment. Camera a is
    // unplugged only after b has been attached, so both announcements come before the removal.
    testsupport::writeBytes(tmp / "scenario",
                            "# two cameras, the second a while later\n"
                            "camera a uuid=A name=First\nsleep 300\n"
                            "camera b uuid=B location=0x14200000\nunplug a\n");
    Child sim(kSim, {"--scenario", (tmp / "scenario").string()});
    std::vector<json> before;
    auto removed = sim.waitForType("camera-removed", 10, &before);
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["cameraId"], "A");
    std::vector<std::string> added;
    for (const auto& m : before)
        if (m["type"] == "camera-added") added.push_back(m["camera"]["id"]);
    EXPECT_THAT(added, ::testing::ElementsAre("A", "B"));
    sim.send(R"({"id":"s","command":"state"})");
    auto state = sim.waitForReply("s", 10);
    ASSERT_TRUE(state);
    // The state lists what is attached now: A has been removed, and B alone is left.
    ASSERT_EQ((*state)["result"]["cameras"].size(), 1u);
    EXPECT_EQ((*state)["result"]["cameras"][0]["id"], "B");
}

// Kills the bridge at random moments of many transfers: whatever it left,
// a receipt that says "completed" always names a complete file.
TEST(SimProcess, KilledMidTransferNeverClaimsAnIncompleteFile) {
    // The fixed seed gives the same series of sizes and delays in each run, but where a kill lands
    // still depends on the speed of the machine.
    std::mt19937 random(12345);
    int completedSeen = 0, unfinishedSeen = 0;
    for (int round = 0; round < 6; ++round) {
        // A new folder and a new process for each round, so the receipts counted below belong to
        // this round's kill.
        testsupport::TempDir tmp;
        const std::string session = (tmp / "s").string();
        Child sim(kSim, {"--control-fd", "3"}, true);
        ASSERT_TRUE(sim.line(10));
        addReadyCamera(sim, "chunk=8192");
        sim.send(json({{"id", "b"}, {"command", "begin"}, {"sessionId", "S"}, {"directory", session}}).dump());
        ASSERT_TRUE(sim.waitForReply("b", 10));
        for (int i = 0; i < 40; ++i) {
            // Sizes run from 1000 to 200999 bytes, which is between 1 and 25 chunks of 8192.
            std::size_t size = 1000 + random() % 200000;
            // The name carries the size, as in F3_45678.RAW, so the expected length can be read
            // back from the receipt after the process is gone.
            sim.control("file cam F" + std::to_string(i) + "_" + std::to_string(size) +
                        ".RAW size=" + std::to_string(size));
        }
        // Somewhere between before the first and after the 30th completion.
        int completions = static_cast<int>(random() % 31);
        // At most 30 of the 40 files are waited for, so there is still work queued when the kill
        // comes, unless the simulator runs far ahead.
        for (int k = 0; k < completions; ++k) ASSERT_TRUE(sim.waitForType("downloaded", 30));
        ::usleep(static_cast<useconds_t>(random() % 20000));
        sim.kill();
        for (const auto& e : fs::directory_iterator(session)) {
            const std::string name = e.path().filename().string();
            // Receipts are the .json files. A name with ".tmp-" is one still being written, which
            // may be cut short and claims nothing.
            if (e.path().extension() != ".json" || name.find(".tmp-") != std::string::npos) continue;
            // parse throws on a truncated document, so a receipt under its final name has to be
            // whole at any moment of the kill.
            json receipt = json::parse(testsupport::readBytes(e.path()));  // never torn
            // An unfinished receipt makes no promise about its file, so it is counted and not
            // checked further.
            if (receipt["state"] != "completed") {
                ++unfinishedSeen;
                continue;
            }
            ++completedSeen;
            const std::string original = receipt["originalName"];
            // For F3_45678.RAW the part after the underscore is 45678.RAW, and stoul stops at the
            // full stop, giving 45678.
            std::size_t size = std::stoul(original.substr(original.find('_') + 1));
            // The receipt names the file that holds the data, relative to the session folder.
            std::string bytes = testsupport::readBytes(fs::path(session) / receipt["temporaryName"].get<std::string>());
            ASSERT_EQ(bytes.size(), size) << original;
            // Sampling every 997th byte keeps the check short, at most 202 bytes for the largest
            // file. As 997 does not divide the chunk size, the samples fall at differing places
            // within the chunks.
            for (std::size_t k = 0; k < bytes.size(); k += 997) ASSERT_EQ(bytes[k], camlink::simFileByte(k));
        }
    }
    // The kills landed both between and during transfers.
    EXPECT_GT(completedSeen, 0);
    EXPECT_GT(unfinishedSeen, 0);
}

}  // namespace
}  // namespace camlink_test
