// The bridge itself against libgphoto2's virtual PTP camera (a Nikon D750 on
// usb:001,001, built by scripts/build-vcamera with its test hooks): the path a
// real USB camera takes, with PTP object handles, the PTP serial number,
// events, capture and a camera that goes away mid-transfer. The USB bus is
// faked by umockdev: sysfs carries the camera's identity and its unplugging.
#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include "child.hpp"
#include "jpeg_fixture.hpp"
#include "run_process.hpp"

namespace camlink_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kBridge = std::string(VX_BIN_DIR) + "/camlink";
const std::string kIolibs = std::string(VX_BUILD_DIR) + "/vcamera/iolibs";
const std::string kRunner = "/usr/bin/umockdev-run";
const std::string kDevice = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";

// The virtual camera's USB device as sysfs shows it: bus 1, address 1 (its
// libgphoto2 port usb:001,001), port 2, the D750's ids and a USB serial.
std::string umockdevVirtualCamera() {
    return "P: " + kDevice.substr(4) +
           "\nN: bus/usb/001/001\nE: DEVNAME=/dev/bus/usb/001/001\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
           "E: PRODUCT=4b0/437/100\nE: BUSNUM=001\nE: DEVNUM=001\nE: SUBSYSTEM=usb\nA: busnum=1\nA: devnum=1\n"
           "A: devpath=2\nA: idVendor=04b0\nA: idProduct=0437\nA: serial=USB-0042\n\n"
           "P: /devices/pci0000:00/0000:00:14.0\nE: SUBSYSTEM=pci\n";
}

struct CardFile {
    std::string path;  // under the card's root
    std::string bytes;
};

// One bridge process over one virtual camera serving a card of its own.
class VirtualCamera {
  public:
    explicit VirtualCamera(const std::vector<CardFile>& card, const std::string& bytesPerSecond = "") {
        for (const auto& f : card) {
            fs::create_directories((tmp_ / "card" / f.path).parent_path());
            testsupport::writeBytes(tmp_ / "card" / f.path, f.bytes);
        }
        testsupport::writeBytes(tmp_ / "camera.umockdev", umockdevVirtualCamera());
        std::string env = "IOLIBS=" + kIolibs + " VCAMERA_DIR=" + (tmp_ / "card").string() +
                          " VCAMERA_EVENTS=" + events().string() + " VCAMERA_SYSFS_DEVICE=/sys/bus/usb/devices/1-2";
        if (!bytesPerSecond.empty()) env += " VCAMERA_BYTES_PER_SECOND=" + bytesPerSecond;
        bridge_.emplace(kRunner, std::vector<std::string>{
                                     "-d", (tmp_ / "camera.umockdev").string(), "--", "/bin/sh", "-c",
                                     "printf %s \"$UMOCKDEV_DIR\" > " + (tmp_ / "testbed").string() + "; exec env " +
                                         env + " " + kBridge + " 2> " + (tmp_ / "stderr").string()});
    }

    Child& bridge() { return *bridge_; }
    fs::path dir() const { return tmp_.path(); }
    fs::path events() const { return tmp_ / "events"; }
    std::string stderrText() const { return testsupport::readBytes(tmp_ / "stderr"); }

    // Waits for the camera to be ready and returns its camera object.
    json ready() {
        auto r = bridge_->waitFor(
            [](const json& j) { return j["type"] == "camera-updated" && j["camera"]["ready"] == true; }, 30);
        if (!r) throw std::runtime_error("the virtual camera did not become ready");
        return (*r)["camera"];
    }

    // A shot taken on the camera: the camera adds a copy of a JPEG of its
    // card and reports it with an ObjectAdded event.
    void shootOnCamera() {
        testsupport::writeBytes(tmp_ / "events.new", "added\n");
        fs::rename(tmp_ / "events.new", events());
    }

    void unplug() {
        const std::string testbed = testsupport::readBytes(tmp_ / "testbed");
        fs::remove_all(testbed + kDevice);
        fs::remove(testbed + "/sys/bus/usb/devices/1-2");
    }

    json request(const json& r, double seconds = 20) {
        bridge_->send(r.dump());
        auto reply = bridge_->waitForReply(r["id"].get<std::string>(), seconds);
        if (!reply) throw std::runtime_error("no reply to " + r.dump());
        return *reply;
    }

    void shutdown() {
        request({{"id", "bye"}, {"command", "shutdown"}});
        EXPECT_EQ(bridge_->wait(10), 0);
    }

  private:
    testsupport::TempDir tmp_;
    std::optional<Child> bridge_;
};

class VirtualCameraTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(kIolibs + "/vusb.so"))
            GTEST_SKIP() << "the virtual camera is not built (scripts/build-vcamera " << VX_BUILD_DIR << ")";
    }
};

std::string patterned(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

const std::string kJpeg = jpegWithExifThumbnail();

bool isUuidToken(const std::string& t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i])) || std::islower(t[i])) return false;
    }
    return true;
}

json receiptOf(const json& downloaded) {
    return json::parse(testsupport::readBytes(downloaded["receiptPath"].get<std::string>()));
}

TEST_F(VirtualCameraTest, ReadyCameraIdentityCatalogThumbnailAndImport) {
    // DNG: the RAW format the virtual camera names as such (it gives other
    // RAW files no format, and libgphoto2 refuses those of a PTP camera).
    const std::string dng = patterned(300000, 1);
    VirtualCamera cam({{"DCIM/100NIKON/DSC_0001.JPG", kJpeg}, {"DCIM/100NIKON/DSC_0002.DNG", dng}});
    ASSERT_EQ(cam.bridge().line(10), "{\"type\":\"ready\"}");
    auto added = cam.bridge().waitForType("camera-added", 30);
    ASSERT_TRUE(added);
    // Identity from the camera's PTP device information (serial 1), not the
    // USB serial; place and ids from sysfs.
    // clang-format off
    const json expected = {{"id", "usb-04b0-0437-1"}, {"name", "Nikon DSC D750"}, {"productKind", "Camera"},
                           {"transportType", "ICTransportTypeUSB"}, {"usbLocationId", 0x01200000},
                           {"serialNumber", "1"}, {"connected", true}, {"ready", false}, {"open", false},
                           {"canCapture", true}, {"physicalShutter", true}, {"vendorId", 0x04b0},
                           {"productId", 0x0437}};
    // clang-format on
    EXPECT_EQ((*added)["camera"], expected);
    json ready = cam.ready();
    json readyExpected = expected;
    readyExpected["ready"] = readyExpected["open"] = true;
    EXPECT_EQ(ready, readyExpected);

    auto catalog = cam.request({{"id", "cat"}, {"command", "import-catalog"}, {"cameraId", "usb-04b0-0437-1"}});
    ASSERT_EQ(catalog["ok"], true) << catalog.dump();
    const json& files = catalog["result"]["files"];
    ASSERT_EQ(files.size(), 2u) << files.dump();
    std::map<std::string, json> byName;
    for (const auto& f : files) {
        EXPECT_EQ(f.size(), 10u) << f.dump();
        // libgphoto2 keeps PTP object handles to itself, so tokens take the
        // form for files without one.
        EXPECT_TRUE(isUuidToken(f["token"])) << f.dump();
        EXPECT_GT(f["modifiedAt"].get<double>(), 0) << f.dump();
        EXPECT_EQ(f["createdAt"], f["modifiedAt"]);
        byName[f["name"]] = f;
    }
    ASSERT_EQ(byName.count("DSC_0001.JPG") + byName.count("DSC_0002.DNG"), 2u);
    EXPECT_EQ(byName["DSC_0001.JPG"]["extension"], "jpg");
    EXPECT_EQ(byName["DSC_0001.JPG"]["raw"], false);
    EXPECT_EQ(byName["DSC_0001.JPG"]["size"], kJpeg.size());
    EXPECT_EQ(byName["DSC_0002.DNG"]["extension"], "dng");
    EXPECT_EQ(byName["DSC_0002.DNG"]["raw"], true);
    EXPECT_EQ(byName["DSC_0002.DNG"]["size"], dng.size());

    // The camera's own preview: the Exif thumbnail of the JPEG.
    auto thumb = cam.request({{"id", "th"},
                              {"command", "import-thumbnail"},
                              {"cameraId", "usb-04b0-0437-1"},
                              {"token", byName["DSC_0001.JPG"]["token"]}});
    ASSERT_EQ(thumb["ok"], true) << thumb.dump();
    EXPECT_EQ(thumb["result"]["mimeType"], "image/jpeg");
    EXPECT_EQ(base64Decoded(thumb["result"]["base64"]), exifThumbnailBytes());

    const std::string dest = (cam.dir() / "import").string();
    auto imported = cam.request({{"id", "dl"},
                                 {"command", "import-download"},
                                 {"cameraId", "usb-04b0-0437-1"},
                                 {"directory", dest},
                                 {"tokens", {byName["DSC_0002.DNG"]["token"], byName["DSC_0001.JPG"]["token"]}}});
    ASSERT_EQ(imported["ok"], true) << imported.dump();
    const json& results = imported["result"]["files"];
    ASSERT_EQ(results.size(), 2u) << imported.dump();
    ASSERT_EQ(results[0]["path"], dest + "/" + byName["DSC_0002.DNG"]["token"].get<std::string>() + "/DSC_0002.DNG")
        << imported.dump();
    EXPECT_EQ(testsupport::readBytes(results[0]["path"].get<std::string>()), dng);
    EXPECT_EQ(testsupport::readBytes(results[1]["path"].get<std::string>()), kJpeg);
    cam.shutdown();
    EXPECT_EQ(cam.stderrText(), "");
}

// Shots taken on the camera and by trigger capture arrive through PTP
// ObjectAdded events and are copied into the session folder beside a
// completed receipt; "end" waits for the transfer in flight.
TEST_F(VirtualCameraTest, TetheredShotsFromEventsAndTriggerCapture) {
    const std::string jpeg = kJpeg + patterned(1 << 20, 2);
    VirtualCamera cam({{"DCIM/100NIKON/DSC_0001.JPG", jpeg}}, "2000000");
    ASSERT_EQ(cam.bridge().line(10), "{\"type\":\"ready\"}");
    ASSERT_NO_THROW(cam.ready());
    const std::string session = (cam.dir() / "session").string();
    auto begun = cam.request({{"id", "b"},
                              {"command", "begin"},
                              {"sessionId", "S1"},
                              {"directory", session},
                              {"startedAt", "2024-06-01T10:20:30Z"}});
    ASSERT_EQ(begun["ok"], true) << begun.dump();

    cam.shootOnCamera();
    auto first = cam.bridge().waitForType("downloaded", 30);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["sessionId"], "S1");
    EXPECT_EQ((*first)["cameraId"], "usb-04b0-0437-1");
    const std::string firstName = (*first)["originalName"];
    EXPECT_THAT(firstName, ::testing::MatchesRegex("GPH_[0-9]{4}\\.JPG"));
    EXPECT_EQ(testsupport::readBytes((*first)["path"].get<std::string>()), jpeg);
    json receipt = receiptOf(*first);
    EXPECT_EQ(receipt["state"], "completed");
    EXPECT_EQ(receipt["originalName"], firstName);
    EXPECT_EQ(receipt["directory"], session);
    EXPECT_EQ(receipt["cameraName"], "Nikon DSC D750");

    auto captured = cam.request({{"id", "c"}, {"command", "capture"}});
    ASSERT_EQ(captured["ok"], true) << captured.dump();
    ASSERT_TRUE(cam.bridge().waitForType("download-progress", 30));
    cam.bridge().send(json({{"id", "e"}, {"command", "end"}}).dump());
    std::vector<json> before;
    auto endReply = cam.bridge().waitForReply("e", 30, &before);
    ASSERT_TRUE(endReply);
    auto second = std::find_if(before.begin(), before.end(), [](const json& j) { return j["type"] == "downloaded"; });
    ASSERT_NE(second, before.end()) << "\"end\" was answered before the transfer in flight finished";
    EXPECT_NE((*second)["originalName"], firstName);
    EXPECT_EQ(testsupport::readBytes((*second)["path"].get<std::string>()), jpeg);
    EXPECT_EQ(receiptOf(*second)["state"], "completed");

    // After "end", shots on the camera are not copied.
    cam.shootOnCamera();
    EXPECT_FALSE(cam.bridge().waitForType("downloaded", 2));
    cam.shutdown();
    EXPECT_EQ(cam.stderrText(), "");
}

// Unplugged while a shot is on its way: the transfer ends in the error
// event and an "interrupted" receipt, the waiting "end" is answered, and
// the camera is forgotten.
TEST_F(VirtualCameraTest, CameraRemovedMidDownload) {
    const std::string jpeg = kJpeg + patterned(3 << 20, 3);
    VirtualCamera cam({{"DCIM/100NIKON/DSC_0001.JPG", jpeg}}, "1000000");
    ASSERT_EQ(cam.bridge().line(10), "{\"type\":\"ready\"}");
    ASSERT_NO_THROW(cam.ready());
    const std::string session = (cam.dir() / "session").string();
    auto begun = cam.request({{"id", "b"}, {"command", "begin"}, {"sessionId", "S2"}, {"directory", session}});
    ASSERT_EQ(begun["ok"], true) << begun.dump();
    cam.shootOnCamera();
    auto progress = cam.bridge().waitForType("download-progress", 30);
    ASSERT_TRUE(progress);
    EXPECT_LT((*progress)["progress"].get<double>(), 1.0);
    cam.bridge().send(json({{"id", "e"}, {"command", "end"}}).dump());
    cam.unplug();

    std::vector<json> lines;
    auto endReply = cam.bridge().waitForReply("e", 30, &lines);
    ASSERT_TRUE(endReply);
    auto error = std::find_if(lines.begin(), lines.end(), [](const json& j) { return j["type"] == "error"; });
    ASSERT_NE(error, lines.end());
    const std::string message = (*error)["message"];
    EXPECT_EQ(message.rfind("Tether transfer interrupted: ", 0), 0u) << message;
    EXPECT_NE(message.find(". Recovery files remain in " + session + ". The camera original is retained."),
              std::string::npos)
        << message;
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const json& j) { return j["type"] == "downloaded"; }));
    std::vector<fs::path> receipts;
    for (const auto& e : fs::directory_iterator(session))
        if (e.path().extension() == ".json") receipts.push_back(e.path());
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(json::parse(testsupport::readBytes(receipts[0]))["state"], "interrupted");
    auto removed =
        std::find_if(lines.begin(), lines.end(), [](const json& j) { return j["type"] == "camera-removed"; });
    if (removed == lines.end()) {
        auto later = cam.bridge().waitForType("camera-removed", 10);
        ASSERT_TRUE(later);
        EXPECT_EQ((*later)["cameraId"], "usb-04b0-0437-1");
    }
    cam.shutdown();
    EXPECT_EQ(cam.stderrText(), "");
}

}  // namespace
}  // namespace camlink_test
