// libgphoto2 behind the platform layer: a folder served by the Directory
// Browse driver is the camera, a sysfs-like tree says where it is plugged.
#include <gmock/gmock.h>

#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "bridge.hpp"
#include "camera_platform_gphoto.hpp"
#include "event_loop_double.hpp"
#include "jpeg_fixture.hpp"
#include "run_process.hpp"

namespace camlink_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs GphotoPlatform and CameraBridge together over files the test controls: a folder stands for
// the card and a small tree for the USB device entry. SetUp writes both before the bridge starts;
// the bridge's messages are appended to lines, and waitFor drives the loop while reading them
// through the cursor next. reply sends a request and waits for the response with its id. Messages
// must be awaited in the order they are written, because one that was passed over is not looked at
// again. One test puts the destination on a tiny file system to make writes fail.
class FolderCameraTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(tmp / "card/DCIM/100TEST");
        testsupport::writeBytes(tmp / "card/DCIM/100TEST/IMG_0001.JPG", jpegWithExifThumbnail());
        std::string big(300000, '\0');
        // The bytes run 1, 8, 15 and so on, cut to eight bits, and repeat after 256 steps. A chunk
        // written twice or at a wrong offset therefore usually changes the content, which a file
        // of equal bytes would hide.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 1);
        testsupport::writeBytes(tmp / "card/DCIM/100TEST/IMG_0002.JPG", big);
        plug();
        camlink::GphotoOptions options;
        options.sysfsRoot = (tmp / "sysfs").string();
        options.detectUsbCameras = false;
        // The second value must be the name of the directory that plug() makes under the sysfs
        // root; it ties the folder to that device entry.
        options.folderCameras.push_back({(tmp / "card").string(), "1-4"});
        // Short intervals keep the tests quick: about 50 rounds of 200 ms fit into the 10 seconds
        // that waitFor allows by default.
        options.rescanInterval = std::chrono::milliseconds(200);
        options.relistInterval = std::chrono::milliseconds(200);
        platform = std::make_unique<camlink::GphotoPlatform>(loop, options);
        bridge = std::make_unique<camlink::CameraBridge>(loop, *platform,
                                                         [this](const std::string& l) { lines.push_back(l); });
        bridge->start();
    }
    void TearDown() override {
        // The bridge was given a reference to the platform, so it has to go first.
        bridge.reset();
        platform.reset();
    }
    // Each value ends in a line feed, which must not reach the camera's id or numbers. Vendor,
    // product and serial number make up the id the tests expect; bus and port make up the
    // location.
    void plug() {
        auto dev = tmp / "sysfs/1-4";
        fs::create_directories(dev);
        testsupport::writeBytes(dev / "busnum", "1\n");
        testsupport::writeBytes(dev / "devnum", "3\n");
        testsupport::writeBytes(dev / "devpath", "4\n");
        testsupport::writeBytes(dev / "idVendor", "04b0\n");
        testsupport::writeBytes(dev / "idProduct", "0440\n");
        testsupport::writeBytes(dev / "serial", "ABC123\n");
    }
    // Runs the event loop until a message satisfies `match`.
    std::optional<json> waitFor(const std::function<bool(const json&)>& match, int ms = 10000) {
        std::optional<json> found;
        loop.runUntil(
            [&] {
                // The cursor moves past each line before it is tested, matching or not. If the
                // second of three new lines matches, next stops at the third, and the following
                // call begins there.
                while (next < lines.size()) {
                    auto j = json::parse(lines[next++]);
                    if (match(j)) {
                        found = j;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::milliseconds(ms));
        // Empty when the time ran out, so callers assert on the result before they dereference it.
        return found;
    }
    // The request needs a string id, since the conversion throws for any other type. The local id
    // hides the fixture's camera id inside this method. It makes no difference whether handle
    // answers at once or later, as the response is looked for in lines either way.
    std::optional<json> reply(json request) {
        const std::string id = request["id"];
        bridge->handle(request);
        return waitFor([&](const json& j) { return j["type"] == "response" && j["id"] == id; });
    }

    // Declared first and so destroyed last: the folders outlive the loop, platform and bridge that
    // use them.
    testsupport::TempDir tmp;
    camlink::EventLoopDouble loop;
    std::unique_ptr<camlink::GphotoPlatform> platform;
    std::unique_ptr<camlink::CameraBridge> bridge;
    std::vector<std::string> lines;
    std::size_t next = 0;
    const std::string id = "usb-04b0-0440-ABC123";
};

// One camera goes through its whole life here, and the stages build on each other: the catalog
// supplies the tokens for preview and import, and the tethered session must be running when the
// camera is unplugged.
TEST_F(FolderCameraTest, PresenceCatalogPreviewImportAndTether) {
    auto added = waitFor([](const json& j) { return j["type"] == "camera-added"; });
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["camera"]["id"], id);
    // The bus number fills the top byte and the port the next hex digit: bus 1, port 4 gives
    // 0x01400000.
    EXPECT_EQ((*added)["camera"]["usbLocationId"], 0x01400000);
    EXPECT_EQ((*added)["camera"]["vendorId"], 0x04b0);
    EXPECT_EQ((*added)["camera"]["connected"], true);
    // Catalog requests are refused until the camera is ready, so this wait has to come before the
    // first one.
    ASSERT_TRUE(waitFor([](const json& j) { return j["type"] == "camera-updated" && j["camera"]["ready"] == true; }));

    auto catalog = reply({{"id", "c"}, {"command", "import-catalog"}, {"cameraId", id}});
    ASSERT_TRUE(catalog);
    auto files = (*catalog)["result"]["files"];
    ASSERT_EQ(files.size(), 2u) << catalog->dump();
    std::map<std::string, json> byName;
    for (const auto& f : files) byName[f["name"]] = f;
    EXPECT_EQ(byName["IMG_0002.JPG"]["size"], 300000);
    EXPECT_EQ(byName["IMG_0002.JPG"]["extension"], "jpg");
    auto mtime = fs::last_write_time(tmp / "card/DCIM/100TEST/IMG_0002.JPG");
    // Fractions of a second are cut off before scaling to milliseconds: a time of 1700000000.9 s
    // is expected as 1700000000000. The card offers a single date per file, so it serves as both
    // modification and creation time.
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(mtime).time_since_epoch())
            .count();
    EXPECT_EQ(byName["IMG_0002.JPG"]["modifiedAt"], seconds * 1000.0);
    EXPECT_EQ(byName["IMG_0002.JPG"]["createdAt"], seconds * 1000.0);

    auto preview = reply(
        {{"id", "p"}, {"command", "import-thumbnail"}, {"cameraId", id}, {"token", byName["IMG_0001.JPG"]["token"]}});
    ASSERT_TRUE(preview);
    EXPECT_EQ((*preview)["result"]["mimeType"], "image/jpeg") << preview->dump();
    // The preview is exactly the thumbnail embedded in the Exif block, not the whole photograph.
    EXPECT_EQ(base64Decoded((*preview)["result"]["base64"]), exifThumbnailBytes());

    auto imported = reply({{"id", "d"},
                           {"command", "import-download"},
                           {"cameraId", id},
                           {"tokens", {byName["IMG_0002.JPG"]["token"], byName["IMG_0001.JPG"]["token"]}},
                           {"directory", (tmp / "import").string()}});
    ASSERT_TRUE(imported);
    auto results = (*imported)["result"]["files"];
    ASSERT_EQ(results.size(), 2u) << imported->dump();
    // Results follow the order of the requested tokens, so IMG_0002 comes first. Each file goes
    // into a folder named after its token, which keeps files of the same name apart.
    EXPECT_EQ(results[0]["path"],
              (tmp / "import" / byName["IMG_0002.JPG"]["token"].get<std::string>() / "IMG_0002.JPG").string());
    EXPECT_EQ(testsupport::readBytes(results[0]["path"].get<std::string>()),
              testsupport::readBytes(tmp / "card/DCIM/100TEST/IMG_0002.JPG"));
    EXPECT_EQ(testsupport::readBytes(results[1]["path"].get<std::string>()), jpegWithExifThumbnail());

    // Tether: a file appearing on the card is copied with its receipt.
    auto begun =
        reply({{"id", "b"}, {"command", "begin"}, {"sessionId", "S"}, {"directory", (tmp / "tether").string()}});
    ASSERT_TRUE(begun);
    ASSERT_EQ((*begun)["ok"], true);
    testsupport::writeBytes(tmp / "card/DCIM/100TEST/IMG_0003.JPG", std::string(70000, 'z'));
    auto downloaded = waitFor([](const json& j) { return j["type"] == "downloaded"; });
    ASSERT_TRUE(downloaded);
    // This is the first download reported since the session began, so the two photographs already
    // on the card were not transferred ahead of the new one.
    EXPECT_EQ((*downloaded)["originalName"], "IMG_0003.JPG");
    EXPECT_EQ(testsupport::readBytes((*downloaded)["path"].get<std::string>()), std::string(70000, 'z'));
    EXPECT_EQ(json::parse(testsupport::readBytes((*downloaded)["receiptPath"].get<std::string>()))["state"],
              "completed");

    // Unplugged: the camera is forgotten and the session ends.
    fs::remove_all(tmp / "sysfs/1-4");
    auto removed = waitFor([](const json& j) { return j["type"] == "camera-removed"; });
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["cameraId"], id);
    EXPECT_TRUE(bridge->paused());
    EXPECT_FALSE(bridge->activeCameraId());
}

TEST_F(FolderCameraTest, CardOddities) {
    // E9 is an accented letter in Latin-1, but followed by a full stop it is not valid UTF-8.
    testsupport::writeBytes(tmp / "card/DCIM/100TEST/caf\xE9.JPG", "latin-1 name");
    testsupport::writeBytes(tmp / "card/DCIM/100TEST/GONE.JPG", "soon gone");
    ASSERT_TRUE(waitFor([](const json& j) { return j["type"] == "camera-updated" && j["camera"]["ready"] == true; }));
    auto catalog = reply({{"id", "c"}, {"command", "import-catalog"}, {"cameraId", id}});
    ASSERT_TRUE(catalog);  // a name that is not UTF-8 must not swallow the reply
    std::map<std::string, std::string> tokens;
    for (const auto& f : (*catalog)["result"]["files"]) tokens[f["name"]] = f["token"];
    // The bad byte is shown as U+FFFD, which is EF BF BD in UTF-8. The token still leads to the
    // file under its real name, as the import below proves.
    ASSERT_TRUE(tokens.count("caf\xEF\xBF\xBD.JPG")) << catalog->dump();
    // Removed after the catalog was made, so its token is known but there is nothing left to read.
    fs::remove(tmp / "card/DCIM/100TEST/GONE.JPG");
    // Same layout as the import uses, directory, token, name, so that the download meets a file
    // already in its place.
    const fs::path kept = tmp / "import" / tokens["IMG_0001.JPG"] / "IMG_0001.JPG";
    fs::create_directories(kept.parent_path());
    testsupport::writeBytes(kept, "already here");
    auto imported = reply({{"id", "d"},
                           {"command", "import-download"},
                           {"cameraId", id},
                           {"tokens", {tokens["GONE.JPG"], tokens["caf\xEF\xBF\xBD.JPG"], tokens["IMG_0001.JPG"]}},
                           {"directory", (tmp / "import").string()}});
    ASSERT_TRUE(imported);
    auto files = (*imported)["result"]["files"];
    // One result for each token: the missing first file does not stop the two after it.
    ASSERT_EQ(files.size(), 3u) << imported->dump();
    EXPECT_EQ(files[0]["name"], "GONE.JPG");
    EXPECT_EQ(files[0]["error"].get<std::string>().rfind("Could not import GONE.JPG: ", 0), 0u) << files[0];
    EXPECT_EQ(testsupport::readBytes(files[1]["path"].get<std::string>()), "latin-1 name");
    // An existing file is never replaced: the download takes another name.
    EXPECT_NE(files[2]["path"], kept.string());
    EXPECT_EQ(testsupport::readBytes(kept), "already here");
    EXPECT_EQ(testsupport::readBytes(files[2]["path"].get<std::string>()), jpegWithExifThumbnail());
}

// A small file system of its own, mounted for the life of the object.
class SmallFileSystem {
  public:
    // Mounting needs privileges, so a failure is recorded for the caller to ask about and does not
    // throw. A size of "200k" becomes the mount option "size=200k".
    SmallFileSystem(const fs::path& at, const std::string& size) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~SmallFileSystem() {
        // The object is a local of the test, so this runs while the fixture's bridge still exists.
        // MNT_DETACH takes the mount out of the tree even if files on it are open, where a plain
        // unmount would fail as busy.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

  private:
    fs::path at_;
    bool mounted_ = false;
};

// Sorted because directory iteration has no fixed order. Hidden names are included, subfolders are
// not entered, and a missing folder throws.
std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The disk fills during a download: the file is reported failed with the
// system's reason, no partial copy stays (under its name or a hidden one)
// and the card keeps its file.
TEST_F(FolderCameraTest, DownloadsOntoAFullDiskAreFailuresWithTheSystemsReason) {
    // 200k is 204800 bytes: too little for the 300000 of IMG_0002, plenty for the tiny IMG_0001.
    SmallFileSystem disk(tmp / "disk", "200k");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a file system is not permitted here";
    const std::string card = testsupport::readBytes(tmp / "card/DCIM/100TEST/IMG_0002.JPG");
    ASSERT_TRUE(waitFor([](const json& j) { return j["type"] == "camera-updated" && j["camera"]["ready"] == true; }));
    auto catalog = reply({{"id", "c"}, {"command", "import-catalog"}, {"cameraId", id}});
    ASSERT_TRUE(catalog);
    std::map<std::string, std::string> tokens;
    for (const auto& f : (*catalog)["result"]["files"]) tokens[f["name"]] = f["token"];

    auto imported = reply({{"id", "d"},
                           {"command", "import-download"},
                           {"cameraId", id},
                           {"tokens", {tokens["IMG_0002.JPG"], tokens["IMG_0001.JPG"]}},
                           {"directory", (tmp / "disk/import").string()}});
    ASSERT_TRUE(imported);
    // A failed file does not fail the request; its error stands in its own entry, which has no
    // path.
    ASSERT_EQ((*imported)["ok"], true) << imported->dump();
    auto files = (*imported)["result"]["files"];
    ASSERT_EQ(files.size(), 2u) << imported->dump();
    EXPECT_EQ(files[0], (json{{"token", tokens["IMG_0002.JPG"]},
                              {"name", "IMG_0002.JPG"},
                              {"error", "Could not import IMG_0002.JPG: No space left on device"}}));
    // The token's folder must still exist, or entriesOf would throw, but nothing may be left in
    // it.
    EXPECT_EQ(entriesOf(tmp / "disk/import" / tokens["IMG_0002.JPG"]), std::vector<std::string>{});
    // The next file fits in the space the failed one gave back.
    EXPECT_EQ(testsupport::readBytes(files[1]["path"].get<std::string>()), jpegWithExifThumbnail());
    EXPECT_EQ(testsupport::readBytes(tmp / "card/DCIM/100TEST/IMG_0002.JPG"), card);

    // A tethered capture too large for what is left.
    auto begun =
        reply({{"id", "b"}, {"command", "begin"}, {"sessionId", "S"}, {"directory", (tmp / "disk/tether").string()}});
    ASSERT_TRUE(begun);
    ASSERT_EQ((*begun)["ok"], true) << begun->dump();
    const std::string capture(250000, 'z');
    testsupport::writeBytes(tmp / "card/DCIM/100TEST/IMG_0003.JPG", capture);
    // Accepting either outcome makes an unexpected success show up at once with its message, not
    // as a timeout.
    auto outcome = waitFor([](const json& j) { return j["type"] == "downloaded" || j["type"] == "error"; });
    ASSERT_TRUE(outcome);
    EXPECT_EQ((*outcome)["type"], "error") << outcome->dump();
    EXPECT_EQ((*outcome)["message"].get<std::string>().rfind(
                  "Tether transfer interrupted: No space left on device. Recovery files remain in ", 0),
              0u)
        << outcome->dump();
    // Recovery files may remain after the failure, but none may have the full 250000 bytes and so
    // pass for a finished capture.
    for (const auto& e : fs::recursive_directory_iterator(tmp / "disk/tether")) {
        if (e.is_regular_file()) {
            EXPECT_NE(fs::file_size(e.path()), capture.size()) << e.path();
        }
    }
    for (const auto& name : entriesOf(tmp / "disk/tether")) EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
    EXPECT_EQ(testsupport::readBytes(tmp / "card/DCIM/100TEST/IMG_0003.JPG"), capture);
}

}  // namespace
}  // namespace camlink_test
