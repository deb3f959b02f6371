// The command line as the host drives it: arguments in, exact bytes and exit
// status out.
#include "command_line.hpp"

#include <run_process.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

using testsupport::runProcess;

namespace {

// The built program itself, in the folder that the build passes in as VX_BIN_DIR.
const std::string kProgram = std::string(VX_BIN_DIR) + "/scenecue";

// Compared byte for byte, final newline included, so a change to the program's usage text must be
// made here too.
const std::string kUsage =
    "Usage: scenecue analyze <image> | expand <natural-language query> | subject-matte <image> <output.png> | "
    "person-matte <image> <output.png> | foreground-matte <image> <output.png> <x> <y>\n";

// The arguments after the program name, and the exact text expected on standard error.
struct Failing {
    std::vector<std::string> args;
    std::string err;
};

// The named pictures are never created, so these answers must come from the arguments alone.
// Command names are case-sensitive, and an empty argument counts as an unknown command, not as a
// missing one.
TEST(CommandLine, ChecksArgumentsBeforeAnyWork) {
    const std::vector<Failing> cases = {
        {{}, kUsage},
        {{"analyze"}, "Missing thumbnail path.\n"},
        {{"subject-matte"}, "Missing bokeh proxy or matte output path.\n"},
        {{"subject-matte", "in.png"}, "Missing bokeh proxy or matte output path.\n"},
        {{"person-matte", "in.png"}, "Missing people-selection proxy or matte output path.\n"},
        {{"foreground-matte", "in.png", "out.png", "0.3"},
         "Missing object-selection proxy, output path, or selection point.\n"},
        {{"Analyze", "x.png"}, "Unknown scenecue command: Analyze\n"},
        {{"--help"}, "Unknown scenecue command: --help\n"},
        {{""}, "Unknown scenecue command: \n"},
    };
    for (const auto& c : cases) {
        auto r = runProcess(kProgram, c.args);
        // Guards the case without arguments, where reading the first element would be undefined.
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err, c.err) << what;
    }
}

// A query without words is a success, not an error. In the last case the arguments join into
// nothing but white space, which trims to the empty text.
TEST(CommandLine, EmptyQueryGivesTheEmptyRecord) {
    for (auto args :
         std::vector<std::vector<std::string>>{{"expand"}, {"expand", "   "}, {"expand", " ", "\t\n", ""}}) {
        auto r = runProcess(kProgram, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "{\"version\":1,\"query\":\"\",\"terms\":[]}\n");
        EXPECT_EQ(r.err, "");
    }
}

// The arguments join to "  the a  of is\n". Trimming takes the blanks and newline at the ends,
// while the double blank inside "a  of" stays.
TEST(CommandLine, ExpandJoinsArgumentsWithOneBlankAndTrims) {
    auto r = runProcess(kProgram, {"expand", "  the", "a  of", "is\n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"version\":1,\"query\":\"the a  of is\",\"terms\":[]}\n");
}

// JSON also allows a solidus to be written with a backslash, so a writer that does so would give
// valid output but break this byte comparison.
TEST(CommandLine, SolidusIsWrittenUnescaped) {
    auto r = runProcess(kProgram, {"expand", "of/the"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"version\":1,\"query\":\"of/the\",\"terms\":[]}\n");
}

// The byte FF never occurs in UTF-8. It comes out as U+FFFD, whose three bytes are EF BF BD.
TEST(CommandLine, IllFormedUtf8InTheQueryIsReplacedNotFatal) {
    auto r = runProcess(kProgram, {"expand", "of \xff"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"version\":1,\"query\":\"of \xEF\xBF\xBD\",\"terms\":[]}\n");
}

TEST(CommandLine, PictureCommandsNeedTheCompanionProgram) {
    // scenecue alone in a folder: the checks still answer, the work cannot start.
    testsupport::TempDir dir;
    auto copy = dir / "scenecue";
    std::filesystem::copy_file(kProgram, copy);
    // Makes sure that the owner can run the copy, whatever mode the original has.
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    // The missing path is reported even though the companion is absent, so the argument check must
    // stay ahead of starting it.
    auto r = runProcess(copy.string(), {"analyze"});
    EXPECT_EQ(r.err, "Missing thumbnail path.\n");
    r = runProcess(copy.string(), {"analyze", "x.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The expected path lies in the temporary folder: the companion is looked for beside the
    // running copy, not where the original was built.
    EXPECT_EQ(r.err, "scenecue analyze needs " + (dir / "scenecue-vision").string() +
                         ", which could not be started: No such file or directory\n");
}

// Anything but a whole number gives 0.5, including blanks at either end and a decimal comma.
// Values outside 0 to 1 and infinities pass through unchanged, so limiting them is left to the
// caller.
TEST(CommandLine, CoordinatesReadWholeCLocaleNumbersElseCentre) {
    struct Case {
        std::string arg;
        double expected;
    };
    const std::vector<Case> cases = {
        {"0.25", 0.25}, {"-3", -3}, {"7", 7},      {"1e-1", 0.1}, {"+0.5", 0.5}, {"inf", INFINITY}, {"-inf", -INFINITY},
        {"left", 0.5},  {"", 0.5},  {" 0.3", 0.5}, {"0.3 ", 0.5}, {"0,3", 0.5},  {"0.3x", 0.5},
    };
    for (const auto& c : cases) EXPECT_EQ(scenecue::parseCoordinate(c.arg), c.expected) << "'" << c.arg << "'";
    // NaN never equals itself, so it cannot be a row of the table above.
    EXPECT_TRUE(std::isnan(scenecue::parseCoordinate("nan")));
    EXPECT_TRUE(std::isnan(scenecue::parseCoordinate("NaN")));
}

}  // namespace
