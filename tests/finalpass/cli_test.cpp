// The finalpass program run as the host runs it: arguments, standard input
// lines, replies, failure lines, exit statuses and the output file's bytes.
#include "job_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <regex>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::readBytes;
using testsupport::runProcess;
using testsupport::TempDir;
using testsupport::writeBytes;

// VX_BIN_DIR has to be defined by the build as a string, the folder that holds the built program.
const std::string kProgram = std::string(VX_BIN_DIR) + "/finalpass";
// Group 1 is the job count and group 2 the details flag. The tests match it against whole strings,
// so text before the reply or after its line end fails. In the raw string \n reaches the regex
// engine as an escape and matches the line end.
const std::regex kSuccess(
    R"re(\{"device":"[^"]+ \(CPU, [0-9]+ threads?\)","gpuMs":[0-9.e+-]+,"jobs":([0-9]+),"details":(true|false)\}\n)re");

// A job in a temporary folder of its own, with a source of matching size already written. The
// parameters exist twice, in p and in json, and only json reaches the program, so a change to p
// must be copied across as setParam does.
struct Job {
    TempDir dir;
    std::vector<double> p;
    nlohmann::json json;
    Job(int w = 8, int h = 6) : p(fixture::params(w, h)) {
        writeBytes(dir / "src.raw", fixture::sourceBytes(w, h));
        json = fixture::job(p, (dir / "src.raw").string(), (dir / "out.raw").string());
    }
    // Writes the JSON as it stands now. A later edit needs another call, which by default replaces
    // the same file.
    std::string write(const std::string& name = "job.json") {
        fixture::writeJob(dir / name, json);
        return (dir / name).string();
    }
    // Slots 0 and 1 hold the source width and height, 2 and 3 those of the output. The slot is not
    // range-checked and must exist in p.
    void setParam(int slot, double v) {
        p[slot] = v;
        json["params"] = p;
    }
};

// Runs one job file and expects the failure line that starts with the prefix.
void expectFailure(const std::string& jobPath, const std::string& description, const std::string& what) {
    // A failure means status 1, nothing on standard output and a single line on standard error.
    // One line end in total, found at the very end, proves that there is just one line.
    auto r = runProcess(kProgram, {jobPath});
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_THAT(r.err, StartsWith("Metal export unavailable: ")) << what;
    EXPECT_THAT(r.err, HasSubstr(description)) << what;
    EXPECT_EQ(r.err.back(), '\n') << what;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what;
}

// The table holds 2 x 2 x 2 entries whose first four are 0 and last four 255, so the first index,
// red, alone decides the result.
TEST(FinalpassCli, RendersOneJob) {
    Job job;
    // The table returns the red coordinate and the tone curve is the identity,
    // so each output grey is the source pixel's red level.
    job.json["spectral"] = {0, 0, 0, 0, 255, 255, 255, 255};
    job.json["tone"] = {0, 255};
    // The old file is longer than the new image of 48 floats, 192 bytes. Leftover bytes would show
    // up in the size check below.
    writeBytes(job.dir / "out.raw", std::string(1000, 'x'));  // replaced, not appended to
    auto r = runProcess(kProgram, {job.write()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, kSuccess)) << r.out;
    EXPECT_EQ(m[1], "1");
    EXPECT_EQ(m[2], "false");

    // A pixel takes 6 bytes, three 16-bit samples with red first, so pixel i starts at byte i * 6.
    const std::string src = fixture::sourceBytes(8, 6);
    const auto out = fixture::floats(readBytes(job.dir / "out.raw"));
    ASSERT_EQ(out.size(), 48u);
    for (int i = 0; i < 48; ++i) {
        uint16_t red;
        // Copying the two bytes avoids reading a 16-bit value through a pointer that may not be
        // aligned for it.
        std::memcpy(&red, &src[i * 6], 2);
        // The 16-bit range maps onto 0 to 255: 65535 gives 255 and 32768 about 127.502. The
        // tolerance leaves room for float rounding only.
        EXPECT_NEAR(out[i], red * 255.0 / 65535.0, 1e-3) << i;
    }
}

// No argument, two arguments and the server switch with an extra word all fail alike. Standard
// input holds a line here, which must not be answered as a server would.
TEST(FinalpassCli, CommandLineMustHoldOneArgument) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"a", "b"}, {"--server", "x"}}) {
        auto r = runProcess(kProgram, args, "ignored\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Metal export unavailable: arguments (error 1)\n");
    }
}

// Several cases carry two faults, and the expected text shows which is found first: wrong types
// come before bad dimensions, and both dimensions and the pixel limit before the source is opened.
TEST(FinalpassCli, RejectsBadJobsInCheckOrder) {
    struct Case {
        const char* what;
        // The edit changes the job in memory, or the files in its folder, before the job file is
        // written.
        std::function<void(Job&)> edit;
        std::string description;
    };
    // Shared by the bad parameter lists and sizes. The list must hold 46 values, so 45 and 47 both
    // fail; 1e39 is finite as a double but too large for a float; 0.5 becomes 0 when cut to a
    // whole number. The limit case exceeds 200,000,000 pixels by one row: 20000 x 10001 =
    // 200,020,000.
    const std::string dims = "invalid dimensions (error 3)";
    // clang-format off
    const std::vector<Case> cases = {
        {"45 params", [](Job& j) { j.p.pop_back(); j.json["params"] = j.p; }, dims},
        {"47 params", [](Job& j) { j.p.push_back(0); j.json["params"] = j.p; }, dims},
        {"infinite slot", [](Job& j) { j.setParam(30, 1e39); }, dims},
        {"zero width", [](Job& j) { j.setParam(0, 0); }, dims},
        {"negative output height", [](Job& j) { j.setParam(3, -5); }, dims},
        {"width truncating to 0", [](Job& j) { j.setParam(2, 0.5); }, dims},
        {"params before the source", [](Job& j) { j.setParam(1, 0); j.json["input"] = "/nonexistent/src"; }, dims},
        {"over the pixel limit", [](Job& j) { j.setParam(2, 20000); j.setParam(3, 10001); }, "size limit (error 4)"},
        {"pixel count overflow", [](Job& j) { j.setParam(2, 1e30); j.setParam(3, 1e30); }, "size limit (error 4)"},
        {"limit before the source", [](Job& j) { j.setParam(2, 3e8); j.json["input"] = "/nonexistent/src"; },
         "size limit (error 4)"},
        {"source one byte short", [](Job& j) { writeBytes(j.dir / "src.raw", fixture::sourceBytes(8, 6).substr(1)); },
         "source length (error 5)"},
        {"source one byte long", [](Job& j) { writeBytes(j.dir / "src.raw", fixture::sourceBytes(8, 6) + "x"); },
         "source length (error 5)"},
        {"source byte count overflow", [](Job& j) { j.setParam(0, 1e19); j.setParam(1, 1e19); },
         "source length (error 5)"},
        {"missing source", [](Job& j) { j.json["input"] = (j.dir / "none.raw").string(); },
         "No such file or directory"},
        {"source is a folder", [](Job& j) { j.json["input"] = j.dir.path().string(); }, "Is a directory"},
        // Neither has a length to check; reading the device up to the declared
        // 384 GB would never end.
        {"source is a device", [](Job& j) { j.setParam(0, 64); j.setParam(1, 1e9); j.json["input"] = "/dev/zero"; },
         "source length (error 5)"},
        {"source is a pipe without a writer",
         [](Job& j) {
             // An ordinary open for reading on such a pipe waits for a writer, and none ever
             // comes, so the program must refuse it without waiting. A failing ASSERT here leaves
             // only the lambda, and the loop goes on.
             ASSERT_EQ(::mkfifo((j.dir / "fifo").c_str(), 0600), 0);
             j.json["input"] = (j.dir / "fifo").string();
         },
         "source length (error 5)"},
        // A NUL would cut the path short and name another file: src.raw, out.raw.
        {"NUL in the source path", [](Job& j) { j.json["input"] = (j.dir / "src.raw").string() + std::string("\0x", 2); },
         "/src.raw\\0x\": Invalid argument.\n"},
        {"NUL in the output path", [](Job& j) { j.json["output"] = (j.dir / "out.raw").string() + std::string("\0.f32", 5); },
         "/out.raw\\0.f32\": Invalid argument.\n"},
        {"not an object", [](Job& j) { j.json = nlohmann::json::array({1, 2}); }, "invalid job: the job is not a JSON object (error 10)"},
        {"missing tone", [](Job& j) { j.json.erase("tone"); }, "invalid job: the key \"tone\" is missing (error 10)"},
        {"input a number", [](Job& j) { j.json["input"] = 5; }, "invalid job: \"input\" is not a string (error 10)"},
        {"params holding a string", [](Job& j) { j.json["params"][4] = "1"; },
         "invalid job: \"params\" is not an array of numbers (error 10)"},
        {"type before dimensions", [](Job& j) { j.setParam(0, 0); j.json["output"] = nullptr; }, "(error 10)"},
        {"table not a cube", [](Job& j) { j.json["spectral"] = std::vector<int>(10, 1); },
         "invalid tables: the mono-mix table holds 10 values, not the cube of a whole number of at least 1 (error 11)"},
        {"empty table", [](Job& j) { j.json["spectral"] = nlohmann::json::array(); }, "(error 11)"},
        {"one-point tone curve", [](Job& j) { j.json["tone"] = {128}; },
         "invalid tables: the tone curve holds 1 values, fewer than 2 (error 11)"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Built anew for each case, so that no edit or file carries over to the next one.
        Job job;
        c.edit(job);
        expectFailure(job.write(), c.description, c.what);
        // A refused job must not even create an empty output file, since its presence could be
        // taken for a result.
        EXPECT_FALSE(std::filesystem::exists(job.dir / "out.raw")) << c.what;
    }

    Job job;
    // The text breaks off inside an array, as a half-written job file would.
    writeBytes(job.dir / "bad.json", "{\"params\": [1, 2,");
    expectFailure((job.dir / "bad.json").string(), "is not valid JSON", "not JSON");
    expectFailure((job.dir / "none.json").string(), "No such file or directory", "missing job");

    // A failed job leaves an existing output file as it was.
    writeBytes(job.dir / "out.raw", "keep");
    // A width of 9 calls for 9 * 6 * 6 = 324 bytes, but the source holds 288.
    job.setParam(0, 9);
    expectFailure(job.write(), "source length (error 5)", "kept output");
    EXPECT_EQ(readBytes(job.dir / "out.raw"), "keep");

    Job unwritable;
    // The folder "no" does not exist, so the job is valid up to the point where its result has to
    // be written.
    unwritable.json["output"] = (unwritable.dir / "no" / "out.raw").string();
    expectFailure(unwritable.write(), "Cannot write the output file", "unwritable output");
}

// Cut down, 8.7 x 6.99 is 8 x 6 and still fits the 288-byte source. Rounding would ask for 9 x 7
// and fail on the source length.
TEST(FinalpassCli, FractionalDimensionsAreTruncated) {
    Job job;
    job.setParam(0, 8.7);
    job.setParam(1, 6.99);
    job.setParam(2, 10.9);
    job.setParam(3, 4.2);
    auto r = runProcess(kProgram, {job.write()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The output is 10 x 4 pixels of one 4-byte float each, 160 bytes.
    EXPECT_EQ(readBytes(job.dir / "out.raw").size(), 10u * 4u * 4u);
}

// The base image is rendered without the details key; each case is then judged by the reported
// flag and by whether its image differs from that base.
TEST(FinalpassCli, DetailsKeyAndThreshold) {
    Job job;
    job.setParam(18, 50);
    ASSERT_EQ(runProcess(kProgram, {job.write()}).status, 0);
    const std::string base = readBytes(job.dir / "out.raw");

    struct Case {
        nlohmann::json details;
        // The flag and the image are separate expectations because a valid key is reported as true
        // even when its amounts are too small to change a pixel.
        bool reported;
        bool changesImage;
    };
    // Only an array of exactly four numbers or booleans counts; other shapes are ignored without
    // an error. The first three values are amounts, and sizes such as 0.00005 and -0.00009 fall
    // below the threshold, so the key is reported but no pass runs.
    const Case cases[] = {
        {nullptr, false, false},
        {"x", false, false},
        {{1, 2, 3}, false, false},
        {{50, 2, 3, 1, 5}, false, false},
        {{50, "a", 0, 1}, false, false},
        {{0, 0, 0, 2}, true, false},
        {{0.00005, 0, -0.00009, 1}, true, false},
        {{true, 0, 0, 1}, true, true},  // true reads as 1
        {{0, 0, 60, 1}, true, true},
    };
    for (const Case& c : cases) {
        // The job object is shared by all the cases, so the key is removed outright for the absent
        // case instead of being set to null.
        if (c.details.is_null()) job.json.erase("details");
        else job.json["details"] = c.details;
        auto r = runProcess(kProgram, {job.write()});
        std::smatch m;
        // A failed run leaves standard output empty and does not match, so its error text is
        // printed here and the status needs no check of its own.
        ASSERT_TRUE(std::regex_match(r.out, m, kSuccess)) << r.out << r.err;
        EXPECT_EQ(m[2], c.reported ? "true" : "false") << c.details;
        EXPECT_EQ(readBytes(job.dir / "out.raw") != base, c.changesImage) << c.details;
    }
}

// Sends a good job, a missing one, an empty line, a good one ending in CR LF and a good one with
// no line end. Each must get one reply, in that order.
TEST(FinalpassCli, ServerAnswersEveryLineInOrder) {
    Job job;
    const std::string good = job.write();
    const std::string input = good + "\n" + (job.dir / "missing.json").string() + "\n\n" + good + "\r\n" + good;
    auto r = runProcess(kProgram, {"--server"}, input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    std::stringstream ss(r.out);
    // getline removes the line end, and it is put back because the success pattern and the error
    // texts include it.
    for (std::string l; std::getline(ss, l);) lines.push_back(l + "\n");
    ASSERT_EQ(lines.size(), 5u) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kSuccess));
    EXPECT_EQ(m[1], "1");
    EXPECT_THAT(lines[1], StartsWith("{\"error\":\"Cannot read the job file"));
    EXPECT_THAT(lines[1], HasSubstr("No such file or directory"));
    // An empty line is taken as an empty path and answered, not skipped; skipping it would shift
    // later replies against their requests. The quotes are escaped because the reply is itself
    // JSON.
    EXPECT_EQ(lines[2], "{\"error\":\"Cannot read the job file \\\"\\\": No such file or directory.\"}\n");
    ASSERT_TRUE(std::regex_match(lines[3], m, kSuccess));
    // The count covers successful jobs only: the two failures in between leave it at 1, so this
    // reply says 2.
    EXPECT_EQ(m[1], "2");
    ASSERT_TRUE(std::regex_match(lines[4], m, kSuccess));
    // The last line had no line end, yet it is served before the program stops at the end of its
    // input.
    EXPECT_EQ(m[1], "3");
}

// The exit status speaks for the server, not for its jobs, so it is 0 after no jobs and after
// failed ones alike.
TEST(FinalpassCli, ServerEndsCleanlyWhateverTheJobsDid) {
    auto r = runProcess(kProgram, {"--server"}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    Job job;
    job.setParam(2, 0);
    r = runProcess(kProgram, {"--server"}, job.write() + "\n" + job.write() + "\n");
    EXPECT_EQ(r.status, 0);
    // In server mode errors go to standard output as JSON, without the prefix used on standard
    // error by a single run.
    EXPECT_EQ(r.out, "{\"error\":\"invalid dimensions (error 3)\"}\n{\"error\":\"invalid dimensions (error 3)\"}\n");
}

TEST(FinalpassCli, LargestAllowedImage) {
    // 20000 x 10000 = 200,000,000 pixels, all fill grey (empty image
    // rectangle), with a detail pass so both full-size buffers exist.
    Job job;
    // Only the output is enlarged. The source stays at 8 x 6, so its file remains small.
    job.setParam(2, 20000);
    job.setParam(3, 10000);
    // Slots 12 and 13 are the width and height of the image rectangle; at zero no output pixel
    // falls inside it.
    job.setParam(12, 0);
    job.setParam(13, 0);
    // Only the third amount is above the threshold, so a single detail pass follows the base pass.
    job.json["details"] = {0, 0, 50, 1};
    // The result would be 200,000,000 floats, 800 MB, so it is written to the null device instead
    // of the disk.
    job.json["output"] = "/dev/null";
    auto r = runProcess(kProgram, {job.write()}, "", 300);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, kSuccess)) << r.out;
}

}  // namespace

// Another process cuts the working source short while a job reads it. The
// job either finishes from the whole file or fails with an error line; it
// never dies of the lost pages, never reports success over zeros, and a
// server goes on to the next job.
TEST(FinalpassCli, SourceCutShortDuringTheJob) {
    // The source is 2000 * 1500 * 6 = 18,000,000 bytes. That gives the job enough to read for a
    // cut to land in the middle of it, and makes the 9,000,000 below exactly half.
    const int w = 2000, h = 1500;
    Job job(w, h);
    job.json["details"] = {0.3, 0.3, 0.3, 2};
    const std::string pristine = (job.dir / "src.raw").string();
    const std::string cut = (job.dir / "cut.raw").string();
    const std::string reference = job.write("reference.json");
    auto r = runProcess(kProgram, {reference});
    ASSERT_EQ(r.status, 0) << r.err;
    // The image from the untouched source is what any run that reports success must reproduce.
    const std::string whole = readBytes(job.dir / "out.raw");
    job.json["input"] = cut;
    job.json["output"] = (job.dir / "cut-out.raw").string();
    const std::string cutJob = job.write("cut.json");

    // The delays spread the cut over the job's course, from before it opens the file to perhaps
    // after it has finished. The sizes leave nothing, 4096 bytes or half of the file, taken in
    // turn by i % 3.
    const char* delays[] = {"0", "0.01", "0.03", "0.06", "0.1", "0.15", "0.2", "0.3"};
    const char* sizes[] = {"0", "4096", "9000000"};
    int failed = 0;
    for (int i = 0; i < 8; ++i) {
        const std::string truncate =
            std::string("sleep ") + delays[i] + "; truncate -s " + sizes[i % 3] + " '" + cut + "'";
        // Restores the full source, which the last round cut, and removes the old output. A good
        // image left from an earlier round could otherwise hide a run that wrote nothing.
        const std::string prepare =
            "cp '" + pristine + "' '" + cut + "' && rm -f '" + (job.dir / "cut-out.raw").string() + "'";
        // One job per run.
        r = runProcess("/bin/sh", {"-c", prepare + " && { (" + truncate + ") & '" + kProgram + "' '" + cutJob +
                                             "'; s=$?; wait; exit $s; }"});
        // The cut runs in the background while the shell keeps the program's status in s. It then
        // waits for the cut to end, so a late one cannot hit the next round's fresh copy.
        if (r.status == 0) {
            EXPECT_TRUE(std::regex_match(r.out, kSuccess)) << r.out;
            // Comparing to a bool keeps the image bytes out of the failure message.
            EXPECT_EQ(readBytes(job.dir / "cut-out.raw") == whole, true)
                << "success reported over a damaged source, round " << i;
        } else {
            ++failed;
            EXPECT_EQ(r.status, 1) << "round " << i << ": " << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_THAT(r.err, StartsWith("Metal export unavailable: "));
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        // A server, then a job over an untouched source.
        r = runProcess("/bin/sh", {"-c", prepare + " && { echo '" + cutJob + "'; " + truncate + "; echo '" + reference +
                                             "'; } | '" + kProgram + "' --server"});
        // The cut and its delay run between the two echoed job lines, while the server is already
        // working on the first. A pipeline ends with the status of its last command, here the
        // program.
        EXPECT_EQ(r.status, 0) << "round " << i << ": " << r.err;
        EXPECT_EQ(r.err, "");
        // The first reply ends at the first line end. All the rest must match as one success line
        // below, so a third reply would fail too.
        const auto newline = r.out.find('\n');
        ASSERT_NE(newline, std::string::npos) << "round " << i;
        const std::string first = r.out.substr(0, newline + 1), second = r.out.substr(newline + 1);
        if (std::regex_match(first, kSuccess)) {
            EXPECT_EQ(readBytes(job.dir / "cut-out.raw") == whole, true)
                << "success reported over a damaged source, round " << i;
        } else {
            // Counted here as well, so the total may reach 16: two runs in each of eight rounds.
            ++failed;
            EXPECT_THAT(first, StartsWith("{\"error\":\"")) << first;
        }
        // The job count is left open, as it is 1 or 2 depending on whether the damaged job got
        // through.
        EXPECT_TRUE(std::regex_match(second, kSuccess)) << "round " << i << ": " << second;
    }
    // Most rounds cut the file before or while the job reads it.
    EXPECT_GT(failed, 0);
}
