// Tether sessions and the transfer ledger, in process over simulated
// cameras, with receipts checked on disk at each step.
#include <gmock/gmock.h>

#include <filesystem>
#include <regex>
#include <set>

#include "sim_fixture.hpp"

namespace camlink_test {
namespace {

namespace fs = std::filesystem;

// Adds to the fixture a session folder under the test's temporary directory, a way to begin a
// session in it, and readers for the receipts found there. The folder does not exist until a
// successful "begin" creates it.
class TetherTest : public SimBridgeTest {
  protected:
    std::string session() const { return (tmp / "session").string(); }

    // Attaches "cam" with download=manual, so a transfer stays in flight until a "finish" script
    // line settles it. Keys in extra replace the defaults; a null value is sent as null, not
    // dropped. The ASSERT only leaves this helper, so a test carries on even when the session did
    // not begin.
    void beginSession(const json& extra = json::object()) {
        readyCamera("cam", "download=manual");
        json r = {{"id", "b"},
                  {"command", "begin"},
                  {"sessionId", "S1"},
                  {"directory", session()},
                  {"startedAt", "2024-06-01T10:20:30Z"}};
        r.update(extra);
        auto m = reply(r);
        ASSERT_EQ(m["ok"], true) << m.dump();
    }
    // Goes by the .json extension, because the copied files in the same folder end in
    // .qtr-transfer. The order is whatever the directory yields, and the iterator throws if the
    // folder is missing.
    std::vector<fs::path> receipts() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(session()))
            if (e.path().extension() == ".json") out.push_back(e.path());
        return out;
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. With no
    // receipt it returns null, so a comparison in the caller fails instead of reading past an
    // empty vector.
    json onlyReceipt() const {
        auto r = receipts();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? json() : json::parse(testsupport::readBytes(r[0]));
    }
};

// Two cameras are attached, one ready and one held back by ready=manual, so the unknown, the
// unready and the usable camera can each be asked for by id. A directory of the wrong type, the
// number 5, is refused like a missing one.
TEST_F(TetherTest, BeginChecksInOrder) {
    readyCamera("ready");
    sim_("camera slow uuid=slow-id location=0x14200000 ready=manual");
    take();
    // A regular file standing where a parent folder is needed makes creating blocker/sub fail with
    // "Not a directory".
    std::string blocker = (tmp / "file").string();
    testsupport::writeBytes(blocker, "x");
    struct Case {
        json request;
        const char* error;
    } cases[] = {
        {{{"directory", session()}}, "A session identity was not supplied."},
        {{{"sessionId", ""}, {"directory", session()}}, "A session identity was not supplied."},
        {{{"sessionId", "S"}, {"cameraId", "nope"}, {"directory", session()}}, "No ready camera is connected."},
        {{{"sessionId", "S"}, {"cameraId", "slow-id"}, {"directory", session()}},
         "The camera is still preparing its media catalog."},
        {{{"sessionId", "S"}, {"cameraId", "ready-id"}}, "A tether session folder was not supplied."},
        {{{"sessionId", "S"}, {"directory", 5}}, "A tether session folder was not supplied."},
        {{{"sessionId", "S"}, {"directory", blocker + "/sub"}},
         "Could not create the tether session folder: Not a directory"},
        {{{"sessionId", "S"}, {"directory", std::string("a\0b", 3)}},
         "Could not create the tether session folder: Invalid argument"},
    };
    // Taken by non-const reference because the command is added to each request in place.
    for (auto& c : cases) {
        c.request["command"] = "begin";
        auto m = reply(c.request);
        EXPECT_EQ(m["error"], c.error) << c.request.dump();
        // A refused "begin" must leave no camera active, or the cases after it would no longer
        // start from an idle bridge.
        EXPECT_FALSE(bridge->activeCameraId());
    }
    // The name "a\0b" would shrink to "a" if it were passed on as a C string, and a folder of that
    // name would then appear in the working directory.
    EXPECT_FALSE(fs::exists("a"));
    // Without a cameraId the ready camera is chosen, though the unready one is attached too.
    auto m = reply({{"command", "begin"}, {"sessionId", "S"}, {"directory", session()}});
    EXPECT_EQ(m["result"]["camera"]["id"], "ready-id");
    EXPECT_TRUE(fs::is_directory(session()));
    // A running session refuses another.
    m = reply({{"command", "begin"}, {"sessionId", "T"}, {"directory", session()}});
    // The text is the same as for a session still waiting on its transfers, although nothing is
    // being copied here.
    EXPECT_EQ(m["error"], "Wait for the previous session's transfers to finish.");
}

TEST_F(TetherTest, NoReadyCameraAtAll) {
    auto m = reply({{"command", "begin"}, {"sessionId", "S"}, {"directory", session()}});
    EXPECT_EQ(m["error"], "No ready camera is connected.");
}

TEST_F(TetherTest, TransferLifeWithReceiptsOnDisk) {
    beginSession();
    sim_("file cam DCIM/100/IMG_0042.CR3 size=100000");
    EXPECT_EQ(bridge->transfers().size(), 1u);
    // The receipt is already on disk while the file is still in flight, so an interrupted copy can
    // be traced from the folder alone.
    json receipt = onlyReceipt();
    EXPECT_EQ(receipt["state"], "downloading");
    const std::string id = receipt["transferId"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    // Comparing the whole object makes an extra key fail as well as a missing or wrong one.
    EXPECT_EQ(receipt, json({{"transferId", id},
                             {"sessionId", "S1"},
                             {"cameraId", "cam-id"},
                             {"cameraName", "Nikon D750"},
                             {"startedAt", "2024-06-01T10:20:30Z"},
                             {"directory", fs::path(session()).string()},
                             {"originalName", "IMG_0042.CR3"},
                             {"temporaryName", ".QTR-TETHER-" + id + "-IMG_0042.CR3.qtr-transfer"},
                             {"state", "downloading"}}));
    // Compact, no line feed at the end.
    std::string bytes = testsupport::readBytes(receipts()[0]);
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    // None of the values holds a colon followed by a space, the times in startedAt included, so a
    // match could only come from indented output.
    EXPECT_EQ(bytes.find(": "), std::string::npos);

    sim_("progress cam DCIM/100/IMG_0042.CR3 50000 100000");
    // A total of 0 must give progress 0 rather than a division by zero. The lines around it give
    // 50000/100000 = 0.5 and 120/100 = 1.2.
    sim_("progress cam DCIM/100/IMG_0042.CR3 7 0");
    sim_("progress cam DCIM/100/IMG_0042.CR3 120 100");
    auto progress = take();
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[0], json({{"type", "download-progress"},
                                 {"sessionId", "S1"},
                                 {"cameraId", "cam-id"},
                                 {"name", "IMG_0042.CR3"},
                                 {"progress", 0.5}}));
    EXPECT_EQ(progress[1]["progress"], 0);
    EXPECT_EQ(progress[2]["progress"], 1.2);  // not clamped

    sim_("finish cam DCIM/100/IMG_0042.CR3");
    auto msgs = take();
    ASSERT_EQ(msgs.size(), 1u);
    const std::string temp = session() + "/.QTR-TETHER-" + id + "-IMG_0042.CR3.qtr-transfer";
    // The path announced is the temporary name, and the bytes are found there below: completing a
    // transfer does not rename the file to its original name.
    EXPECT_EQ(msgs[0], json({{"type", "downloaded"},
                             {"sessionId", "S1"},
                             {"cameraId", "cam-id"},
                             {"path", temp},
                             {"receiptPath", session() + "/.QTR-TETHER-" + id + ".json"},
                             {"originalName", "IMG_0042.CR3"}}));
    EXPECT_EQ(fs::file_size(temp), 100000u);
    EXPECT_EQ(onlyReceipt()["state"], "completed");
    EXPECT_TRUE(bridge->transfers().empty());
    // No stray temporary files of the atomic writes.
    EXPECT_EQ(std::distance(fs::directory_iterator(session()), fs::directory_iterator()), 2);
}

TEST_F(TetherTest, StartedAtDefaultsToNowAndKeepsAnEmptyText) {
    // The null replaces the helper's default time, so this exercises a startedAt that is present
    // but not text. The pattern below checks the form of the time, not its value.
    beginSession({{"startedAt", nullptr}});
    sim_("file cam A.JPG");
    EXPECT_TRUE(std::regex_match(onlyReceipt()["startedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    // The first transfer has to finish before "end", or the next "begin" would be refused. Its
    // receipt is then deleted because onlyReceipt() expects exactly one.
    sim_("finish cam A.JPG");
    request({{"command", "end"}});
    for (const auto& r : receipts()) fs::remove(r);
    request({{"command", "begin"}, {"sessionId", "S2"}, {"directory", session()}, {"startedAt", ""}});
    sim_("file cam B.JPG");
    EXPECT_EQ(onlyReceipt()["startedAt"], "");
}

TEST_F(TetherTest, CameraNamesNeverLeaveTheSessionFolder) {
    beginSession();
    // Switches from manual to automatic downloads, so each file below completes without a "finish"
    // line.
    sim_("download cam auto");
    // "-" is a file without a name.
    for (const char* name : {"-", "../../escape.jpg", "/etc/passwd", "DCIM/..", "DCIM/."})
        sim_(std::string("file cam ") + name);
    // A multiset, because three of the five names ("-", "DCIM/.." and "DCIM/.") all fall back to
    // capture.dat, and receipts come in no fixed order. The other two keep just their last
    // component: "/etc/passwd" becomes "passwd".
    std::multiset<std::string> originals;
    for (const auto& p : receipts()) {
        auto r = json::parse(testsupport::readBytes(p));
        EXPECT_EQ(r["state"], "completed");
        const std::string original = r["originalName"];
        originals.insert(original);
        EXPECT_EQ(r["temporaryName"],
                  ".QTR-TETHER-" + r["transferId"].get<std::string>() + "-" + original + ".qtr-transfer");
        EXPECT_TRUE(fs::is_regular_file(fs::path(session()) / r["temporaryName"].get<std::string>()));
    }
    EXPECT_EQ(originals,
              (std::multiset<std::string>{"capture.dat", "capture.dat", "capture.dat", "escape.jpg", "passwd"}));
    EXPECT_FALSE(fs::exists(tmp / "escape.jpg"));
    // Walks the test's whole temporary tree. The session folder itself is the one entry allowed
    // that does not lie directly inside that folder.
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
        if (e.path().parent_path() != fs::path(session()) && e.path() != fs::path(session()))
            ADD_FAILURE() << "written outside the session folder: " << e.path();
}

TEST_F(TetherTest, SameFileReportedTwiceStartsOneTransfer) {
    beginSession();
    sim_("file cam A.JPG");
    // Reported again while the first copy is still pending; the report after "finish" covers the
    // other half, a file already copied.
    sim_("readd cam A.JPG");
    EXPECT_EQ(bridge->transfers().size(), 1u);
    sim_("finish cam A.JPG");
    sim_("readd cam A.JPG");  // seen in this session: not taken again
    EXPECT_TRUE(bridge->transfers().empty());
    EXPECT_EQ(receipts().size(), 1u);
}

TEST_F(TetherTest, PausedCapturesAreNeverCopied) {
    beginSession();
    EXPECT_EQ(reply({{"command", "pause"}})["ok"], true);
    // Pausing twice is accepted, not an error.
    EXPECT_EQ(reply({{"command", "pause"}})["ok"], true);
    sim_("file cam WHILE_PAUSED.JPG");
    EXPECT_EQ(reply({{"command", "capture"}})["ok"], true);  // fires the shutter anyway
    EXPECT_EQ(sim.takePictureCount("cam"), 1);
    EXPECT_EQ(reply({{"command", "resume"}})["ok"], true);
    // Resuming does not catch up: neither the file reported during the pause nor the shot taken
    // then is copied.
    EXPECT_TRUE(bridge->transfers().empty());
    sim_("readd cam WHILE_PAUSED.JPG");  // not remembered as seen: a new report is taken
    EXPECT_EQ(bridge->transfers().size(), 1u);
    EXPECT_EQ(onlyReceipt()["originalName"], "WHILE_PAUSED.JPG");
}

TEST_F(TetherTest, CaptureChecks) {
    EXPECT_EQ(reply({{"command", "capture"}})["error"], "That camera is no longer connected.");
    beginSession();
    // An empty cameraId is not the same as none: it is looked up and refused. The number 3 further
    // down counts as absent, so the session's own camera is used.
    EXPECT_EQ(reply({{"command", "capture"}, {"cameraId", ""}})["error"], "That camera is no longer connected.");
    EXPECT_EQ(reply({{"command", "capture"}, {"cameraId", "other"}})["error"], "That camera is no longer connected.");
    // The shutter capability alone is not enough for a remote release; "take" is what permits it.
    sim_("caps cam shutter");
    EXPECT_EQ(reply({{"command", "capture"}, {"cameraId", "cam-id"}})["error"],
              "This camera does not expose remote shutter release through macOS.");
    sim_("caps cam take");
    EXPECT_EQ(reply({{"command", "capture"}, {"cameraId", 3}})["ok"], true);
    // A count of 1 also shows that the refused captures above never reached the camera.
    EXPECT_EQ(sim.takePictureCount("cam"), 1);
    // The shot arrives as a new file and is copied.
    EXPECT_EQ(bridge->transfers().size(), 1u);
    sim_("close cam");
    EXPECT_EQ(reply({{"command", "capture"}})["error"], "That camera is no longer connected.");
}

TEST_F(TetherTest, TwoEndsWaitForThePendingTransfer) {
    beginSession();
    sim_("file cam A.JPG");
    request({{"id", "e1"}, {"command", "end"}});
    request({{"id", "e2"}, {"command", "end"}});
    // Neither "end" may be answered while A.JPG is in flight. Both replies are held and later sent
    // in the order asked, after the "downloaded" message.
    EXPECT_TRUE(take().empty());
    // The next session must wait too, and files after "end" are not copied.
    EXPECT_EQ(reply({{"command", "begin"}, {"sessionId", "S2"}, {"directory", session()}})["error"],
              "Wait for the previous session's transfers to finish.");
    sim_("file cam AFTER_END.JPG");
    EXPECT_EQ(bridge->transfers().size(), 1u);
    sim_("finish cam A.JPG");
    auto msgs = take();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0]["type"], "downloaded");
    EXPECT_EQ(msgs[1], json::parse(R"({"type":"response","id":"e1","ok":true,"result":{}})"));
    EXPECT_EQ(msgs[2], json::parse(R"({"type":"response","id":"e2","ok":true,"result":{}})"));
    EXPECT_EQ(reply({{"command", "begin"}, {"sessionId", "S2"}, {"directory", session()}})["ok"], true);
    // With nothing pending "end" is answered at once, and a numeric id comes back as text: 3
    // becomes "3".
    EXPECT_EQ(reply({{"id", 3}, {"command", "end"}}),
              json::parse(R"({"type":"response","id":"3","ok":true,"result":{}})"));
}

TEST_F(TetherTest, DownloadErrorMarksTheReceiptInterrupted) {
    beginSession();
    sim_("file cam A.JPG");
    request({{"id", "e"}, {"command", "end"}});
    sim_("finish cam A.JPG error=Camera%20went%20away");
    auto msgs = take();
    // A failed transfer releases the waiting "end" just as a successful one does, and the error is
    // written first.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], json({{"type", "error"},
                             {"message", "Tether transfer interrupted: Camera went away. Recovery files remain in " +
                                             session() + ". The camera original is retained."}}));
    EXPECT_EQ(msgs[1]["id"], "e");
    EXPECT_EQ(onlyReceipt()["state"], "interrupted");
    // An outcome for a file that was never pending.
    bridge->didDownloadFile(std::make_shared<camlink::CameraItem>(), std::string("late"));
    // With no transfer record there is no folder to name, so the message falls back to the words
    // "the session folder".
    EXPECT_EQ(take()[0]["message"],
              "Tether transfer interrupted: late. Recovery files remain in the session folder. The camera original is "
              "retained.");
}

TEST_F(TetherTest, SuccessWithoutAFileIsNotCompleted) {
    beginSession();
    sim_("file cam A.JPG");
    // With write=0 the platform reports success but leaves no file. The bridge must notice that,
    // mark the receipt "interrupted" and still drop the transfer, or a later "end" would wait
    // forever.
    sim_("finish cam A.JPG write=0");
    auto msgs = take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["message"], "Could not finalize the transfer. Files remain in " + session() +
                                      " for recovery: No such file or directory");
    EXPECT_EQ(onlyReceipt()["state"], "interrupted");
    EXPECT_TRUE(bridge->transfers().empty());
}

TEST_F(TetherTest, ReceiptThatCannotBeWrittenStartsNothing) {
    beginSession();
    // The folder vanishes after "begin" made it. The bridge does not create it again, so writing
    // the receipt fails and no download is started.
    fs::remove_all(session());
    sim_("file cam A.JPG");
    auto msgs = take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], json({{"type", "error"},
                             {"message", "Could not prepare a recoverable transfer: No such file or directory"}}));
    EXPECT_TRUE(bridge->transfers().empty());
    // Neither pending nor seen: a later report of the same file tries again.
    fs::create_directories(session());
    sim_("readd cam A.JPG");
    EXPECT_EQ(bridge->transfers().size(), 1u);
}

TEST_F(TetherTest, LosingTheCameraEndsTheSessionButNotItsTransfers) {
    beginSession();
    sim_("file cam A.JPG");
    sim_("unplug cam");
    auto msgs = take();
    // Only the removal is announced at this point. The transfer gets no error until the platform
    // reports its outcome.
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], json::parse(R"({"type":"camera-removed","cameraId":"cam-id"})"));
    EXPECT_TRUE(bridge->paused());
    EXPECT_FALSE(bridge->activeCameraId());
    // With the session gone both commands are refused, but with different texts: "resume" asks for
    // the camera back, "pause" says there is no session.
    EXPECT_EQ(reply({{"command", "resume"}})["error"], "Reconnect the camera before resuming.");
    EXPECT_EQ(reply({{"command", "pause"}})["error"], "No tether session is active.");
    // The platform still reports the transfer's outcome.
    sim_("finish cam A.JPG error=Device%20disconnected");
    EXPECT_EQ(onlyReceipt()["state"], "interrupted");
}

TEST_F(TetherTest, ClosedSessionPausesAndResumeNeedsTheCameraBack) {
    beginSession();
    // Here the camera stays plugged in and only its connection closes, yet the session ends and
    // the bridge is paused as after an unplug.
    sim_("close cam");
    EXPECT_TRUE(bridge->paused());
    EXPECT_FALSE(bridge->activeSessionId());
    EXPECT_EQ(reply({{"command", "resume"}})["error"], "Reconnect the camera before resuming.");
}

TEST_F(TetherTest, ShutdownWaitsForTransfersAndTheLastRequestWins) {
    beginSession();
    sim_("file cam A.JPG");
    request({{"id", "s1"}, {"command", "shutdown"}});
    request({{"id", "s2"}, {"command", "shutdown"}});
    EXPECT_TRUE(take().empty());
    sim_("file cam LATE.JPG");  // the session is over
    sim_("finish cam A.JPG");
    auto msgs = take();
    // At least two, since other messages may follow the reply. The count of responses below is
    // what proves that "s1" is never answered.
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[0]["type"], "downloaded");
    EXPECT_EQ(msgs[1], json::parse(R"({"type":"response","id":"s2","ok":true,"result":{}})"));
    EXPECT_EQ(ofType(msgs, "response").size(), 1u);
    // The exit action may run later than the reply, so the loop is driven until the fixture's flag
    // is set, for at most a second.
    EXPECT_TRUE(loop.runUntil([&] { return exited; }, std::chrono::milliseconds(1000)));
}

}  // namespace
}  // namespace camlink_test
