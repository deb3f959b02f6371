// Camera import (catalog, previews, downloads), in process over simulated
// cameras.
#include <gmock/gmock.h>

#include <filesystem>
#include <regex>

#include "sim_fixture.hpp"

namespace camlink_test {
namespace {

namespace fs = std::filesystem;

// Checks the bridge's import requests against cameras scripted through sim_ lines. The usual path
// is readyCamera, some file lines, catalog() to obtain tokens, and then a preview or download that
// names those tokens; runImport gathers what the bridge writes until the response. Tokens have
// meaning only within the camera's current catalog, so the catalog request has to come before the
// requests that use them. The last test needs no camera and calls the path lookup directly on
// files it lays out itself.
const char* kNotReady = "The camera is disconnected or is still preparing its file catalog.";
// The 8-4-4-4-12 form in upper-case hex digits; lower-case digits do not match.
const std::regex kUUID("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

// Adds import helpers to the simulated bridge. A camera that the scripts call cam has the id
// "cam-id" in requests.
class ImportTest : public SimBridgeTest {
  protected:
    // Each call makes the bridge build the catalog anew, which also replaces the tokens it had
    // made up itself. A refused request gives a null value, which has size 0 and iterates as
    // empty.
    json catalog(const std::string& cameraId = "cam-id") {
        auto m = reply({{"id", "c"}, {"command", "import-catalog"}, {"cameraId", cameraId}});
        return m["ok"] == true ? m["result"]["files"] : json();
    }
    // Names are assumed to be distinct; of two equal ones the later token wins.
    std::map<std::string, std::string> tokensByName(const json& files) {
        std::map<std::string, std::string> out;
        for (const auto& f : files) out[f["name"]] = f["token"];
        return out;
    }
    // Runs an import request until its reply; returns all messages written.
    std::vector<json> runImport(const json& tokens, const std::string& dir) {
        bridge->handle({{"id", "d"},
                        {"command", "import-download"},
                        {"cameraId", "cam-id"},
                        {"tokens", tokens},
                        {"directory", dir}});
        std::vector<json> msgs;
        // Progress messages come before the response, so collecting goes on until a response is
        // among the messages. After 5 seconds whatever has arrived is returned, which is why
        // callers check the count or the last entry.
        loop.runUntil(
            [&] {
                for (auto& m : take()) msgs.push_back(m);
                for (const auto& m : msgs)
                    if (m["type"] == "response") return true;
                return false;
            },
            std::chrono::milliseconds(5000));
        return msgs;
    }
    std::string dest() const { return (tmp / "import").string(); }
};

// Nine entries are put on the camera and five are listed: those without an extension, the folder
// and the hidden name are left out. The listed ones keep the order in which they were added.
TEST_F(ImportTest, CatalogEntries) {
    readyCamera();
    sim_("file cam IMG_0001 notify=0");  // no extension: not listed
    // The Exif date wins over the other two modification dates: 1700000000.5 s becomes
    // 1700000000500 ms, and created=3 becomes 3000.
    sim_(
        "file cam DSC_0001.NEF raw=1 size=25000000 ptp=42 width=6000 height=4000 fingerprint=abc "
        "exifmod=1700000000.5 filemod=1 mod=2 created=3 notify=0");
    // Handle 42 already belongs to DSC_0001.NEF. Tokens must be unique, so this file gets a UUID
    // in place of a second "ptp-42".
    sim_("file cam DUP.JPG ptp=42 notify=0");
    sim_("file cam NODATE.JPG notify=0");
    sim_("file cam ONLYCREATED.JPG created=1600000000 notify=0");
    // The file's own dates win over the plain ones: 10 over 20 for modified, 5 over 30 for
    // created.
    sim_("file cam FILEDATES.JPG filemod=10 filecreated=5 mod=20 created=30 notify=0");
    sim_("folder cam DCIM.DIR notify=0");
    sim_("file cam - notify=0");  // no name: "camera-file", which has no extension
    sim_("file cam .hidden notify=0");
    auto files = catalog();
    ASSERT_EQ(files.size(), 5u) << files.dump();
    // clang-format off
    EXPECT_EQ(files[0], json({{"token", "ptp-42"}, {"name", "DSC_0001.NEF"}, {"extension", "nef"}, {"raw", true},
                              {"size", 25000000}, {"modifiedAt", 1700000000500.0}, {"createdAt", 3000.0},
                              {"width", 6000}, {"height", 4000}, {"fingerprint", "abc"}}));
    // clang-format on
    EXPECT_TRUE(std::regex_match(files[1]["token"].get<std::string>(), kUUID));  // same handle twice
    // With no date known both fields are 0, not absent.
    EXPECT_EQ(files[2]["modifiedAt"], 0);
    EXPECT_EQ(files[2]["createdAt"], 0);
    EXPECT_EQ(files[2]["fingerprint"], "");
    // The creation date stands in for a missing modification date.
    EXPECT_EQ(files[3]["modifiedAt"], 1600000000000.0);
    EXPECT_EQ(files[3]["createdAt"], 1600000000000.0);
    EXPECT_EQ(files[4]["modifiedAt"], 10000.0);
    EXPECT_EQ(files[4]["createdAt"], 5000.0);
    EXPECT_TRUE(bridge->hasImportCatalog("cam-id"));
    sim_("unplug cam");
    // The catalog goes away with the camera, so its tokens cannot outlive it.
    EXPECT_FALSE(bridge->hasImportCatalog("cam-id"));
}

TEST_F(ImportTest, CameraMustBeAttachedOpenAndReady) {
    // A request without a camera id gets the same refusal as one for a camera that is not ready.
    EXPECT_EQ(reply({{"command", "import-catalog"}})["error"], kNotReady);
    // With ready=manual the camera is attached but stays unready until the ready line below.
    sim_("camera cam uuid=cam-id ready=manual");
    EXPECT_EQ(reply({{"command", "import-catalog"}, {"cameraId", "cam-id"}})["error"], kNotReady);
    sim_("ready cam");
    auto m = reply({{"command", "import-catalog"}, {"cameraId", "cam-id"}});
    EXPECT_EQ(m["result"]["files"], json::array());
    EXPECT_EQ(m["result"]["camera"]["id"], "cam-id");
    EXPECT_TRUE(bridge->hasImportCatalog("cam-id"));  // kept even when empty
    sim_("detach cam");
    // The preview and download requests carry no tokens here and still get this error, so the
    // camera is checked before the rest of the request.
    for (const char* command : {"import-catalog", "import-thumbnail", "import-download"})
        EXPECT_EQ(reply({{"command", command}, {"cameraId", "cam-id"}})["error"], kNotReady) << command;
}

TEST_F(ImportTest, Previews) {
    readyCamera();
    sim_("file cam A.JPG thumb=hello notify=0");
    sim_("file cam B.JPG notify=0");
    sim_("file cam C.JPG thumberror=The%20file%20is%20busy. notify=0");
    // No catalog has been requested yet, so no token can be known.
    EXPECT_EQ(reply({{"command", "import-thumbnail"}, {"cameraId", "cam-id"}, {"token", "x"}})["error"],
              "Refresh the camera import list and try again.");
    auto tokens = tokensByName(catalog());
    auto preview = [&](const std::string& name) {
        bridge->handle(
            {{"id", name}, {"command", "import-thumbnail"}, {"cameraId", "cam-id"}, {"token", tokens[name]}});
        std::optional<json> r;
        loop.runUntil(
            [&] {
                // Takes every waiting message and keeps the response; other messages are dropped,
                // as the previews are judged by their reply alone.
                for (auto& m : take())
                    if (m["type"] == "response") r = m;
                return r.has_value();
            },
            std::chrono::milliseconds(5000));
        return r.value_or(json());
    };
    // The five bytes of "hello" encode as aGVs for "hel" and bG8= for "lo", with one padding
    // character.
    EXPECT_EQ(preview("A.JPG")["result"], json({{"mimeType", "image/jpeg"}, {"base64", "aGVsbG8="}}));
    // A photograph without a thumbnail is no error: the request succeeds with an empty result.
    EXPECT_EQ(preview("B.JPG")["result"], json::object());
    EXPECT_EQ(preview("C.JPG")["error"], "Could not read the camera preview: The file is busy.");
    EXPECT_EQ(reply({{"command", "import-thumbnail"}, {"cameraId", "cam-id"}})["error"],
              "Refresh the camera import list and try again.");
}

TEST_F(ImportTest, RequestChecksComeBeforeAnyDownload) {
    readyCamera();
    sim_("file cam A.JPG notify=0");
    sim_("file cam B.JPG notify=0");
    // Neither file has a ptp handle, so both tokens are UUIDs and go stale with the next catalog.
    auto old = tokensByName(catalog());
    catalog();  // rebuilt: UUID tokens are new
    std::string blocker = (tmp / "blocker").string();
    testsupport::writeBytes(blocker, "x");
    // The second case mixes a stale token with a number and is refused for its form, not for the
    // stale token: the form of the request is checked before the catalog. A single wrong entry
    // spoils the whole list.
    struct Case {
        json tokens;
        std::string directory;
        std::string error;
    } cases[] = {
        {json::array(), dest(), "Choose at least one camera photograph to import."},
        {json::array({old["A.JPG"], 5}), dest(), "Choose at least one camera photograph to import."},
        {json::array({old["A.JPG"]}), "", "Choose at least one camera photograph to import."},
        {json::array({old["A.JPG"]}), dest(), "The camera catalog changed. Refresh the importer and try again."},
    };
    for (const auto& c : cases) {
        auto msgs = runImport(c.tokens, c.directory);
        // A single message means that no progress was reported before the refusal.
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0]["error"], c.error) << c.tokens.dump();
    }
    // The refusals came before the destination folder was created.
    EXPECT_FALSE(fs::exists(dest()));
    // Current tokens are needed to get past the catalog check and reach the creation of the
    // folder, which fails because its parent is a regular file.
    auto fresh = tokensByName(catalog());
    auto msgs = runImport({fresh["A.JPG"]}, blocker + "/sub");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["error"], "Could not prepare the camera import folder: Not a directory");
    // A camera without any catalog yet.
    readyCamera("two", "location=0x14200000");
    // This camera is ready, so it passes the first check, but no catalog was ever requested for
    // it.
    bridge->handle({{"id", "x"},
                    {"command", "import-download"},
                    {"cameraId", "two-id"},
                    {"tokens", {"ptp-1"}},
                    {"directory", dest()}});
    loop.drain();
    EXPECT_EQ(take().back()["error"], "The camera catalog changed. Refresh the importer and try again.");
}

TEST_F(ImportTest, RepeatedTokensDownloadOnceInOrder) {
    readyCamera();
    sim_("file cam ABC/IMG_1.JPG ptp=7 size=3000 notify=0");
    // The name tries to climb out of the destination. Just its last part, evil.JPG, may be used
    // for the saved file.
    sim_("file cam ../../../evil.JPG ptp=8 size=10 notify=0");
    catalog();
    // Three tokens, two of them distinct: the repeat is dropped, the first position counts, and
    // the progress total is 2.
    auto msgs = runImport({"ptp-7", "ptp-8", "ptp-7"}, dest());
    auto progress = ofType(msgs, "camera-import-progress");
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0], json({{"type", "camera-import-progress"},
                                 {"requestId", "d"},
                                 {"name", "IMG_1.JPG"},
                                 {"completed", 1},
                                 {"total", 2}}));
    EXPECT_EQ(progress[1]["completed"], 2);
    auto files = msgs.back()["result"]["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], json({{"token", "ptp-7"}, {"path", dest() + "/ptp-7/IMG_1.JPG"}, {"name", "IMG_1.JPG"}}));
    EXPECT_EQ(files[1], json({{"token", "ptp-8"}, {"path", dest() + "/ptp-8/evil.JPG"}, {"name", "evil.JPG"}}));
    EXPECT_EQ(fs::file_size(dest() + "/ptp-7/IMG_1.JPG"), 3000u);
    // Nothing was written outside the destination.
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
        EXPECT_EQ(e.path().string().rfind(dest(), 0), 0u) << e.path();
}

TEST_F(ImportTest, OutcomesOfEachFile) {
    readyCamera();
    sim_("file cam A.JPG ptp=1 notify=0");
    sim_("file cam B.JPG ptp=2 notify=0");
    catalog();
    sim_("download cam fail:The%20card%20is%20locked.");
    // The same token is used again further down: a failed import leaves the catalog valid.
    auto msgs = runImport({"ptp-1"}, dest());
    EXPECT_EQ(msgs.back()["result"]["files"][0],
              json({{"token", "ptp-1"}, {"name", "A.JPG"}, {"error", "Could not import A.JPG: The card is locked."}}));
    // Saved under another name and reported without one: the only file found.
    sim_("download cam rename");
    msgs = runImport({"ptp-1"}, dest());
    EXPECT_EQ(msgs.back()["result"]["files"][0]["path"], dest() + "/ptp-1/renamed-A.JPG");
    // Reported as a file URL.
    sim_("download cam url");
    // Uses the second file because the folder of ptp-1 already holds the renamed photograph.
    msgs = runImport({"ptp-2"}, dest());
    EXPECT_EQ(msgs.back()["result"]["files"][0]["path"], dest() + "/ptp-2/B.JPG");
    // Reported done, but two unrelated files and none of its name.
    sim_("download cam nofile");
    testsupport::writeBytes(dest() + "/ptp-2/B.JPG.partial", "x");
    // The copy from the previous step has to go, or it would be found under its own name and the
    // import would succeed.
    fs::remove(dest() + "/ptp-2/B.JPG");
    testsupport::writeBytes(dest() + "/ptp-2/other.JPG", "x");
    msgs = runImport({"ptp-2"}, dest());
    EXPECT_EQ(msgs.back()["result"]["files"][0],
              json({{"token", "ptp-2"},
                    {"name", "B.JPG"},
                    {"error", "The camera reported B.JPG as downloaded, but no completed file was found."}}));
    // Nothing was deleted or renamed.
    EXPECT_TRUE(fs::exists(dest() + "/ptp-2/other.JPG"));
    EXPECT_TRUE(fs::exists(dest() + "/ptp-2/B.JPG.partial"));
}

TEST_F(ImportTest, UnplugDuringImportEndsTheRequest) {
    // With download=manual a transfer stays pending until a finish line names its file.
    readyCamera("cam", "download=manual");
    sim_("file cam A.JPG ptp=1 notify=0");
    sim_("file cam B.JPG ptp=2 notify=0");
    catalog();
    bridge->handle({{"id", "d"},
                    {"command", "import-download"},
                    {"cameraId", "cam-id"},
                    {"tokens", {"ptp-1", "ptp-2"}},
                    {"directory", dest()}});
    loop.drain();
    EXPECT_TRUE(take().empty());
    sim_("detach cam");
    // The first file completes after the camera has gone, with the second still outstanding.
    sim_("finish cam A.JPG");
    std::vector<json> msgs;
    loop.runUntil(
        [&] {
            for (auto& m : take()) msgs.push_back(m);
            return !msgs.empty();
        },
        std::chrono::milliseconds(2000));
    // The whole request is answered once, as a failure, with no results for single files.
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], json({{"type", "response"},
                             {"id", "d"},
                             {"ok", false},
                             {"error", "The camera was disconnected during import."}}));
    EXPECT_TRUE(fs::exists(dest() + "/ptp-1/A.JPG"));  // what arrived stays
}

TEST(ResolvedImportPath, CandidatesThenListing) {
    testsupport::TempDir tmp;
    const std::string staging = (tmp / "ptp-1").string();
    fs::create_directories(staging + "/sub dir");
    testsupport::writeBytes(staging + "/IMG 1.JPG", "x");
    // A hidden file does not count in the listing, otherwise the lookup of missing.JPG below would
    // find two candidates.
    testsupport::writeBytes(staging + "/.hidden", "x");
    using camlink::CameraBridge;
    const std::string img = staging + "/IMG 1.JPG";
    // White space around the reported path is trimmed.
    EXPECT_EQ(CameraBridge::resolvedImportDownloadPath("  " + img + "\n", "other", staging), img);
    EXPECT_EQ(CameraBridge::resolvedImportDownloadPath("file://" + staging + "/IMG%201.JPG", "x", staging), img);
    EXPECT_EQ(CameraBridge::resolvedImportDownloadPath("file://localhost" + staging + "/IMG%201.JPG", "x", staging),
              img);
    // A relative path is taken from the staging folder and normalised, so the detour through "sub
    // dir" disappears.
    EXPECT_EQ(CameraBridge::resolvedImportDownloadPath("sub dir/../IMG 1.JPG", "x", staging), img);
    // With nothing reported, the photograph's name is tried in the staging folder, whose own path
    // is normalised too.
    EXPECT_EQ(CameraBridge::resolvedImportDownloadPath("", "IMG 1.JPG", staging + "//./"), img);
    // A directory is never the file; the single regular file is.
    EXPECT_EQ(CameraBridge::resolvedImportDownloadPath("sub dir", "missing.JPG", staging), img);
    // With two visible files the choice would be a guess, so the lookup gives nothing.
    testsupport::writeBytes(staging + "/second.JPG", "x");
    EXPECT_EQ(CameraBridge::resolvedImportDownloadPath("", "missing.JPG", staging), std::nullopt);
    EXPECT_EQ(CameraBridge::resolvedImportDownloadPath("", "x", staging + "/absent"), std::nullopt);
}

}  // namespace
}  // namespace camlink_test
