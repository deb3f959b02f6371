/*
 * Pins the exact output and the refusals of the small shared helpers: JSON text, line splitting,
 * progress lines on standard error, whole-file replacement, path checks, timestamps and UUIDs.
 * Expected text is mostly spelled out byte for byte, so a change of format fails here even if the
 * result would still parse. Cases that touch files work in a temporary directory of their own, and
 * the progress case swaps descriptor 2 for a pipe while it runs.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <system_error>

#include <gtest/gtest.h>

#include "common/atomic_file.hpp"
#include "common/io.hpp"
#include "common/json_writer.hpp"
#include "common/progress.hpp"
#include "common/time_uuid.hpp"
#include "run_process.hpp"

using namespace common;
using nlohmann::ordered_json;

TEST(JsonWriter, CompactStylesDifferOnlyWhereChosen) {
    // The keys go in out of alphabetical order, so only the sorted style moves "zeta" to the end.
    // 0.85f is a float widened to double, hence 0.85000002384185791 and not 0.85.
    ordered_json v = {{"zeta", "a/b"}, {"alpha", 0.85f}, {"n", 3}, {"t", true}, {"x", nullptr}};
    EXPECT_EQ(writeJson(v, kEscapedSlashes), R"({"zeta":"a\/b","alpha":0.85000002384185791,"n":3,"t":true,"x":null})");
    EXPECT_EQ(writeJson(v, kUnescapedSlashes), R"({"zeta":"a/b","alpha":0.85000002384185791,"n":3,"t":true,"x":null})");
    EXPECT_EQ(writeJson(v, kSortedCompact), R"({"alpha":0.85000002384185791,"n":3,"t":true,"x":null,"zeta":"a\/b"})");
}

TEST(JsonWriter, PrettySortedNestsWithTwoSpaces) {
    ordered_json v = {
        {"b", ordered_json::array({1, 2.5})}, {"a", ordered_json::object()}, {"c", ordered_json::array()}};
    // An empty object or array still gets a blank line between its brackets, and a space stands
    // before each colon.
    EXPECT_EQ(writeJson(v, kSortedPretty),
              "{\n  \"a\" : {\n\n  },\n  \"b\" : [\n    1,\n    2.5\n  ],\n  \"c\" : [\n\n  ]\n}");
}

TEST(JsonWriter, EscapesControlsAndKeepsUnicode) {
    ordered_json v = std::string("q\"\\\n\t\x01\xE2\x80\xA6");
    EXPECT_EQ(writeJson(v, kEscapedSlashes), "\"q\\\"\\\\\\n\\t\\u0001\xE2\x80\xA6\"");
}

TEST(JsonWriter, RefusesWhatJsonCannotHold) {
    EXPECT_THROW(writeJson(ordered_json(std::nan("")), kEscapedSlashes), JsonWriteError);
    EXPECT_THROW(writeJson(ordered_json(INFINITY), kEscapedSlashes), JsonWriteError);
    EXPECT_THROW(writeJson(ordered_json(std::string("\xC0\xAF")), kEscapedSlashes), JsonWriteError);
    EXPECT_THROW(writeJson(ordered_json(std::string("\xED\xA0\x80")), kEscapedSlashes), JsonWriteError);
    // A double with no fraction loses its point, so a reader of the text cannot tell 2.0 from the
    // integer 2.
    EXPECT_EQ(writeJson(ordered_json(2.0), kEscapedSlashes), "2");
    EXPECT_EQ(writeJson(ordered_json(-1), kEscapedSlashes), "-1");
}

namespace {
std::vector<std::string> readAllLines(const std::string& bytes) {
    testsupport::TempDir dir;
    testsupport::writeBytes(dir / "in", bytes);
    int fd = open((dir / "in").c_str(), O_RDONLY);
    LineReader r(fd);
    std::vector<std::string> lines;
    std::string line;
    while (r.next(line)) lines.push_back(line);
    close(fd);
    return lines;
}
}  // namespace

TEST(LineReader, SplitsAtLineFeedOnly) {
    // The "\r" stays in the line, two feeds in a row give an empty line, and "last" is returned
    // although no feed closes it.
    EXPECT_EQ(readAllLines("a\r\nb\n\nlast"), (std::vector<std::string>{"a\r", "b", "", "last"}));
    EXPECT_EQ(readAllLines(""), std::vector<std::string>{});
    std::string big(200000, 'x');
    EXPECT_EQ(readAllLines(big + "\n" + big), (std::vector<std::string>{big, big}));
}

TEST(Progress, LinesAreExact) {
    int saved = dup(2);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    dup2(p[1], 2);
    reportProgressWhole(6, "Reading RAW metadata\xE2\x80\xA6");
    reportProgressFixed(-3, "a");
    reportProgressFixed(12.345, "b");
    reportProgressFixed(250, "c");
    reportStage("preview");
    // Restoring descriptor 2 drops one write end of the pipe and the close below drops the other.
    // With both gone, a run that wrote nothing makes the read return end of input instead of
    // blocking.
    dup2(saved, 2);
    close(p[1]);
    char buf[512];
    ssize_t n = read(p[0], buf, sizeof buf);
    close(p[0]);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
              "VXPROGRESS:6:Reading RAW metadata\xE2\x80\xA6\nVXPROGRESS:0.00:a\nVXPROGRESS:12.35:b\n"
              "VXPROGRESS:100.00:c\nVXSTAGE:preview\n");
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
    testsupport::TempDir dir;
    auto target = (dir / "record.json").string();
    writeFileAtomically(target, "old");
    writeFileAtomically(target, "new contents");
    EXPECT_EQ(testsupport::readBytes(target), "new contents");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    EXPECT_THROW(writeFileAtomically((dir / "missing/x").string(), "x"), std::system_error);
}

TEST(Paths, ANulIsRefusedNotCutShort) {
    testsupport::TempDir dir;
    testsupport::writeBytes(dir / "a", "a file the cut path would name");
    // The explicit length 2 keeps the NUL and the "b"; without it the literal would end at the NUL
    // and add nothing.
    const std::string cut = (dir / "a").string() + std::string("\0b", 2);
    EXPECT_FALSE(isCarriablePath(cut));
    EXPECT_TRUE(isCarriablePath((dir / "a").string()));
    try {
        readFile(cut);
        ADD_FAILURE() << "read the shorter path";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EINVAL);
    }
    EXPECT_THROW(writeFileAtomically(cut, "x"), std::system_error);
    EXPECT_EQ(testsupport::readBytes(dir / "a"), "a file the cut path would name");
    EXPECT_EQ(pathForMessage(std::string("x\0y\0", 4)), "x\\0y\\0");
}

TEST(TimeAndUUID, Formats) {
    using namespace std::chrono;
    auto t = system_clock::time_point(seconds(1781608860)) + milliseconds(42);
    EXPECT_EQ(iso8601UTC(t), "2026-06-16T11:21:00Z");
    EXPECT_EQ(iso8601UTCMillis(t), "2026-06-16T11:21:00.042Z");
    EXPECT_EQ(parseISO8601("2026-06-16T11:21:00.042Z"), t);
    // 13:21 at +02:00 is 11:21 UTC, and the text has no fraction, so the 42 ms come off.
    EXPECT_EQ(parseISO8601("2026-06-16T13:21:00+02:00"), t - milliseconds(42));
    EXPECT_FALSE(parseISO8601("2026-06-16 11:21:00Z"));
    // Every four-digit year round-trips exactly; an offset that leaves them is refused.
    for (const char* text : {"9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z", "1600-01-01T00:00:00Z",
                             "2262-04-12T00:00:00Z", "1677-09-21T00:00:00Z"})
        EXPECT_EQ(iso8601UTC(parseISO8601(text).value()), text);
    // This time is 750 ms before the epoch. The seconds must round down to -1, leaving 250 ms;
    // rounding towards zero would land in 1970.
    EXPECT_EQ(iso8601UTCMillis(*parseISO8601("1969-12-31T23:59:59.250Z")), "1969-12-31T23:59:59.250Z");
    // One minute east of UTC puts this instant in the year before 0000; the next case passes 9999
    // the same way.
    EXPECT_FALSE(parseISO8601("0000-01-01T00:00:00+00:01"));
    EXPECT_FALSE(parseISO8601("9999-12-31T23:59:59-00:01"));
    // Fields that sscanf alone would read as other numbers: a date written as another.
    for (const char* text : {"2026-06-16T-1:21:00Z", "2026-06-16T11:-1:00Z", "2026- 6-16T11:21:00Z",
                             "+026-06-16T11:21:00Z", "2026-06-16T11:21:00+-1:00", "2026-06-16T11:21:00+02: 0"})
        EXPECT_FALSE(parseISO8601(text)) << text;
    std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    auto a = newUUID(), b = newUUID();
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_NE(a, b);
}
