// Requests, events and camera presence of the bridge, in process over
// simulated cameras.
#include <gmock/gmock.h>

#include "input_reader.hpp"
#include "sim_fixture.hpp"
#include "usb_presence.hpp"

namespace camlink_test {
namespace {

using ::testing::ElementsAre;

// Checks the camlink helpers on plain values first, then the whole bridge against scripted
// cameras. In the SimBridgeTest cases a sim_ line changes a simulated camera or the registry, the
// bridge answers with JSON messages, and take() hands over what has gathered so far. A take()
// therefore marks the start of the next step, and the message counts hold only if the earlier
// output was drained. Requests go in through request() or reply(), while some tests call the
// bridge's own callbacks directly. Timed behaviour needs loop.runUntil, which runs the event loop
// until a condition holds or the time is up.
TEST(RequestId, TextForEachJsonType) {
    struct Case {
        const char* request;
        const char* id;
    } cases[] = {
        {R"({"id":"abc"})", "abc"}, {R"({"id":7})", "7"},      {R"({"id":-3})", "-3"},
        {R"({"id":7.5})", "7.5"},   {R"({"id":1e3})", "1000"}, {R"({})", ""},
        {R"({"id":null})", ""},     {R"({"id":true})", ""},    {R"({"id":[1]})", ""},
    };
    // 1e3 is parsed as a floating-point number yet must read "1000", without a fraction, while 7.5
    // keeps its own. Null, true and an array give the same empty text as an absent id.
    for (const auto& c : cases) EXPECT_EQ(camlink::requestIdText(json::parse(c.request)), c.id) << c.request;
}

TEST(InputLines, OnlyObjectsAreRequests) {
    // The last two are broken JSON: an object cut short, and a complete object with trailing text.
    // The ones before them, apart from the empty line and the plain words, are valid JSON of the
    // wrong kind.
    for (const char* dropped : {"", "[1,2]", "plain words", "\"text\"", "5", "null", "{\"a\":", "{\"a\":1} x"})
        EXPECT_TRUE(camlink::parseRequestLine(dropped).is_null()) << dropped;
    EXPECT_TRUE(camlink::parseRequestLine(R"({"command":"state"})").is_object());
    // Invalid UTF-8 inside a string is a parse failure, not a crash.
    EXPECT_TRUE(camlink::parseRequestLine("{\"id\":\"\xff\xfe\"}").is_null());
}

TEST(UsbLocation, BuiltFromBusAndPorts) {
    // The bus fills the top byte and each port takes one hex digit from the left: bus 20 is 0x14
    // and port 1 follows, giving 0x14100000. Unused digits stay zero.
    EXPECT_EQ(camlink::usbLocationId(20, "1"), 0x14100000u);
    EXPECT_EQ(camlink::usbLocationId(1, "2.3"), 0x01230000u);
    // Six ports use up the 24 bits below the bus, which is why a seventh has no place in the next
    // case.
    EXPECT_EQ(camlink::usbLocationId(1, "1.2.3.4.5.6"), 0x01123456u);
    EXPECT_EQ(camlink::usbLocationId(1, "1.2.3.4.5.6.7"), std::nullopt);  // deeper than six
    // A port must fit in four bits, and 0 already means that no port is given at that depth.
    EXPECT_EQ(camlink::usbLocationId(1, "16"), std::nullopt);             // port above 15
    EXPECT_EQ(camlink::usbLocationId(1, "0"), std::nullopt);              // root hub
    // The bus has eight bits, so 255 is the largest that fits.
    EXPECT_EQ(camlink::usbLocationId(256, "1"), std::nullopt);
    EXPECT_EQ(camlink::usbLocationId(1, "1..2"), std::nullopt);
}

TEST(UsbLocation, SysfsTreeReadAfresh) {
    testsupport::TempDir root;
    auto device = [&](const std::string& name, const std::string& bus, const std::string& path, const std::string& v,
                      const std::string& p) {
        std::filesystem::create_directories(root / name);
        testsupport::writeBytes(root / name / "busnum", bus + "\n");
        testsupport::writeBytes(root / name / "devpath", path + "\n");
        testsupport::writeBytes(root / name / "idVendor", v + "\n");
        testsupport::writeBytes(root / name / "idProduct", p + "\n");
    };
    // The devpath "0" yields no location, so the entry is skipped without failing the whole read.
    device("usb1", "1", "0", "1d6b", "0002");               // root hub: not representable
    device("1-2", "1", "2", "04b0", "0440");                // a camera
    device("1-3.16", "1", "3.16", "04a9", "32b4");          // port 16
    // The directory has none of the four attribute files, so it must be passed over and not taken
    // as an error.
    std::filesystem::create_directories(root / "1-2:1.0");  // an interface
    auto ids = camlink::sysfsUsbIdentities(root.path().string());
    ASSERT_TRUE(ids);
    // Bus 1 and port 2 give 0x01200000. The vendor and product files hold hexadecimal text without
    // a prefix.
    EXPECT_THAT(*ids, ElementsAre(camlink::TetherUSBIdentity{0x01200000u, 0x04b0, 0x0440}));
    std::filesystem::remove_all(root / "1-2");
    // An empty list and no list differ: a readable tree without usable devices gives an empty
    // list, a missing root gives nullopt.
    EXPECT_TRUE(camlink::sysfsUsbIdentities(root.path().string())->empty());
    EXPECT_FALSE(camlink::sysfsUsbIdentities((root / "missing").string()));
}

TEST_F(SimBridgeTest, UnknownCommandsAndIds) {
    // The name must match exactly, so "Begin" is refused just like a missing command or one that
    // is a number.
    for (const char* r : {R"({"id":1,"command":"Begin"})", R"({"id":2})", R"({"id":3,"command":5})"}) {
        auto m = reply(json::parse(r));
        // The ids here are numbers, whose dump() has no quotes, so 1 is expected back as the text
        // "1".
        EXPECT_EQ(m["id"], json::parse(r)["id"].dump());
        EXPECT_EQ(m["ok"], false);
        EXPECT_EQ(m["error"], "Unknown camera command.");
        EXPECT_FALSE(m.contains("result"));
    }
    auto m = reply({{"id", 7}, {"command", "pause"}});
    // A known command gets past the lookup and fails for its own reason. Comparing the whole
    // object also proves that no "result" key is present.
    EXPECT_EQ(m, json::parse(R"({"type":"response","id":"7","ok":false,"error":"No tether session is active."})"));
}

TEST_F(SimBridgeTest, IdentifierForms) {
    // The uuid wins over the persistent id, which in turn wins over the id built from vendor,
    // product and location.
    sim_("camera a uuid=U-1 persistent=P-1");
    sim_("camera b persistent=P-2 location=0x14200000");
    sim_("camera c vendor=1193 product=13044 location=337641472");
    // The location is written as a signed 32-bit number: 2147549184 - 4294967296 = -2147418112.
    // The id thus has two dashes in a row, one the separator and one the minus sign.
    sim_("camera d vendor=1193 product=13044 location=2147549184");
    auto added = ofType(take(), "camera-added");
    ASSERT_EQ(added.size(), 4u);
    EXPECT_EQ(added[0]["camera"]["id"], "U-1");
    EXPECT_EQ(added[1]["camera"]["id"], "P-2");
    EXPECT_EQ(added[2]["camera"]["id"], "camera-1193-13044-337641472");
    EXPECT_EQ(added[3]["camera"]["id"], "camera-1193-13044--2147418112");
    EXPECT_EQ(added[3]["camera"]["usbLocationId"], -2147418112);
}

TEST_F(SimBridgeTest, CameraObjectAndSessionLife) {
    // With open=manual the session stays closed until the script says "open a", so the closed
    // state can be seen first. No location is given, and the 336592896 expected below is
    // 0x14100000.
    sim_("camera a uuid=A name=Nikon%20D750 kind=Camera serial=123 open=manual");
    auto msgs = take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], json::parse(R"({"type":"camera-added","camera":{"id":"A","name":"Nikon D750",
        "productKind":"Camera","transportType":"ICTransportTypeUSB","usbLocationId":336592896,"serialNumber":"123",
        "connected":true,"ready":false,"open":false,"canCapture":true,"physicalShutter":true,
        "vendorId":1193,"productId":13044}})"));
    sim_("ready a");  // not open yet: ready is still false in the object
    sim_("open a");
    msgs = take();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1]["camera"]["open"], true);
    EXPECT_EQ(msgs[1]["camera"]["ready"], true);  // ready was given while attached
    // The capabilities now name only the shutter, so canCapture drops while physicalShutter stays.
    sim_("caps a shutter");
    msgs = take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["type"], "camera-updated");
    EXPECT_EQ(msgs[0]["camera"]["canCapture"], false);
    EXPECT_EQ(msgs[0]["camera"]["physicalShutter"], true);
    sim_("close a");
    msgs = take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["camera"]["open"], false);
    // Closing clears ready together with open, although no separate event withdrew it.
    EXPECT_EQ(msgs[0]["camera"]["ready"], false);
    EXPECT_FALSE(bridge->isReady("A"));
}

TEST_F(SimBridgeTest, NameFallsBackToProductKindThenCamera) {
    sim_("camera a uuid=A kind=Camera%20Device");
    sim_("camera b uuid=B location=0x14200000");
    auto added = ofType(take(), "camera-added");
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0]["camera"]["name"], "Camera Device");
    // With neither a name nor a kind the name becomes "Camera", but productKind stays empty and
    // does not take the fallback.
    EXPECT_EQ(added[1]["camera"]["name"], "Camera");
    EXPECT_EQ(added[1]["camera"]["productKind"], "");
    EXPECT_EQ(added[1]["camera"]["serialNumber"], "");
}

TEST_F(SimBridgeTest, CamerasThatAreNotOnTheUsbBusAreRemovedAtOnce) {
    // Each camera fails one condition: not on USB, location zero, not attached, or a location that
    // differs from the registry's. The exact count of four also shows that no camera-added was
    // sent.
    sim_("camera net uuid=N transport=ICTransportTypeTCPIP location=0x14100000");
    sim_("camera zero uuid=Z location=0 usblocation=0x14200000");
    sim_("camera gone uuid=G location=0x14300000 attached=0");
    sim_("camera other uuid=O location=0x14400000 usblocation=0x14500000");  // the registry knows another place
    auto msgs = take();
    ASSERT_EQ(msgs.size(), 4u);
    for (const auto& m : msgs) EXPECT_EQ(m["type"], "camera-removed");
    EXPECT_EQ(msgs[0]["cameraId"], "N");
    EXPECT_EQ(msgs[1]["cameraId"], "Z");
    EXPECT_EQ(bridge->cameraCount(), 0u);
}

TEST_F(SimBridgeTest, SessionThatCannotOpenIsReported) {
    sim_("camera a uuid=A name=Nikon open=fail:The%20device%20is%20busy.");
    sim_("camera b uuid=B location=0x14200000 open=fail:Timed%20out.");
    auto errors = ofType(take(), "error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0]["message"], "Could not open Nikon: The device is busy.");
    // An unnamed camera is "camera" in lower case here, unlike the "Camera" shown in its object.
    EXPECT_EQ(errors[1]["message"], "Could not open camera: Timed out.");
    // A failed open does not drop the camera; both stay known.
    EXPECT_EQ(bridge->cameraCount(), 2u);
}

TEST_F(SimBridgeTest, ReplacedDeviceObjectIsNoLongerHeard) {
    sim_("camera a uuid=A open=manual");
    // Keeps the old device object, because the script name "a" stands for the new one after the
    // next line.
    auto first = sim.device("a");
    sim_("camera a uuid=A open=manual");  // same identity, new object
    take();
    // Late callbacks from the old object must change nothing, removal included, or they would drop
    // the camera that took over its identity.
    bridge->didOpenSession(first, std::nullopt);
    bridge->didBecomeReadyWithCompleteContentCatalog(first);
    bridge->removeCamera(first);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(bridge->cameraCount(), 1u);
    // The script now reaches the new object, whose event is still heard.
    sim_("open a");
    EXPECT_EQ(take().size(), 1u);
}

TEST_F(SimBridgeTest, SweepForgetsDetachedCameraThenListsTheRest) {
    readyCamera("a");
    readyCamera("b", "location=0x14200000");
    sim_("detach a");
    // Runs the sweep directly, without waiting for the timer. The removal must come before the
    // list that no longer holds the camera.
    bridge->publishPresence();
    auto msgs = take();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], json::parse(R"({"type":"camera-removed","cameraId":"a-id"})"));
    EXPECT_EQ(msgs[1]["type"], "camera-state");
    ASSERT_EQ(msgs[1]["cameras"].size(), 1u);
    EXPECT_EQ(msgs[1]["cameras"][0]["id"], "b-id");
    // Once the registry cannot be read, nothing counts as attached.
    sim_("registry fail");
    bridge->publishPresence();
    msgs = take();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0]["cameraId"], "b-id");
    // The list must be an empty array and not null or absent.
    EXPECT_EQ(msgs[1]["cameras"], json::array());
}

TEST_F(SimBridgeTest, StateWritesTheSweepThenTheSameList) {
    readyCamera("a");
    request({{"command", "state"}});
    auto msgs = take();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0]["type"], "camera-state");
    EXPECT_EQ(msgs[1]["type"], "response");
    // The request carried no id, so the reply has an empty one.
    EXPECT_EQ(msgs[1]["id"], "");
    EXPECT_EQ(msgs[1]["result"]["cameras"], msgs[0]["cameras"]);
    EXPECT_EQ(msgs[0]["cameras"][0]["ready"], true);
}

TEST_F(SimBridgeTest, PresenceTimerSweepsEveryTwoSeconds) {
    readyCamera("a");
    // 3000 ms leaves room for one two-second period but not for two, so exactly one message is
    // expected.
    ASSERT_TRUE(loop.runUntil([&] { return !lines.empty(); }, std::chrono::milliseconds(3000)));
    auto msgs = take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["type"], "camera-state");
}

TEST_F(SimBridgeTest, ShutdownClosesSessionsRepliesThenExits) {
    readyCamera("a");
    request({{"id", "s"}, {"command", "shutdown"}});
    auto msgs = take();
    ASSERT_EQ(msgs.size(), 2u);
    // The reply comes first, so the host has its answer before the closing sessions report
    // themselves.
    EXPECT_EQ(msgs[0], json::parse(R"({"type":"response","id":"s","ok":true,"result":{}})"));
    EXPECT_EQ(msgs[1]["type"], "camera-updated");  // the session closed
    EXPECT_EQ(msgs[1]["camera"]["open"], false);
    // The exit is not immediate: it happens only once the loop runs again, after the messages
    // above are written.
    EXPECT_FALSE(exited);
    EXPECT_TRUE(loop.runUntil([&] { return exited; }, std::chrono::milliseconds(1000)));
}

}  // namespace
}  // namespace camlink_test
