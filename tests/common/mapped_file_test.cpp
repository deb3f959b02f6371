#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <numeric>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/mapped_file.hpp"
#include "run_process.hpp"

using common::MappedFile;

namespace {

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + i % 251);
    return s;
}

// Sums every byte, the way a reader walks the whole mapping.
std::uint64_t sumOf(const MappedFile& f) { return std::accumulate(f.data(), f.data() + f.size(), std::uint64_t{0}); }

}  // namespace

TEST(MappedFile, UnchangedFileStaysIntact) {
    testsupport::TempDir dir;
    const std::string bytes = pattern(100000);
    testsupport::writeBytes(dir / "f", bytes);
    int err = -1;
    MappedFile f = MappedFile::open((dir / "f").string(), err);
    ASSERT_TRUE(f.isOpen());
    EXPECT_EQ(err, 0);
    ASSERT_EQ(f.size(), bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data()), f.size()), bytes);
    EXPECT_TRUE(f.intact());

    MappedFile moved = std::move(f);
    EXPECT_FALSE(f.isOpen());
    EXPECT_FALSE(f.intact());
    EXPECT_TRUE(moved.intact());
}

TEST(MappedFile, EmptyFileMapsAsEmpty) {
    testsupport::TempDir dir;
    testsupport::writeBytes(dir / "f", "");
    int err = -1;
    MappedFile f = MappedFile::open((dir / "f").string(), err);
    ASSERT_TRUE(f.isOpen());
    EXPECT_EQ(f.size(), 0u);
    EXPECT_TRUE(f.intact());
}

TEST(MappedFile, RefusesWhatIsNotARegularFile) {
    testsupport::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        int error;
    } cases[] = {
        {(dir / "fifo").string(), EINVAL},  // no writer: must not block
        {"/dev/zero", EINVAL},
        {dir.path().string(), EISDIR},
        {(dir / "missing").string(), ENOENT},
        {std::string("a\0b", 3), EINVAL},
    };
    for (const auto& c : cases) {
        int err = 0;
        MappedFile f = MappedFile::open(c.path, err);
        EXPECT_FALSE(f.isOpen()) << c.path;
        EXPECT_EQ(err, c.error) << c.path;
    }
}

// The file is cut short after mapping: reads past the new end see zeros on
// any thread instead of ending the process, and the owner learns of it.
TEST(MappedFile, CutShortWhileMappedReadsZerosAndReports) {
    testsupport::TempDir dir;
    const std::size_t n = 64 * 4096 + 100;
    testsupport::writeBytes(dir / "f", pattern(n));
    int err = -1;
    MappedFile f = MappedFile::open((dir / "f").string(), err);
    ASSERT_TRUE(f.isOpen());
    ASSERT_EQ(::truncate((dir / "f").c_str(), 3 * 4096), 0);

    std::uint64_t sum = 0;
    std::thread reader([&] { sum = sumOf(f); });
    reader.join();
    const std::string head = pattern(3 * 4096);
    EXPECT_EQ(sum, std::accumulate(head.begin(), head.end(), std::uint64_t{0},
                                   [](std::uint64_t a, char c) { return a + static_cast<std::uint8_t>(c); }));
    EXPECT_FALSE(f.intact());

    // Another mapping is not affected by the first one's loss.
    testsupport::writeBytes(dir / "g", pattern(5000));
    MappedFile g = MappedFile::open((dir / "g").string(), err);
    ASSERT_TRUE(g.isOpen());
    sumOf(g);
    EXPECT_TRUE(g.intact());
}

TEST(MappedFile, RewrittenInPlaceIsNotIntact) {
    testsupport::TempDir dir;
    testsupport::writeBytes(dir / "f", pattern(10000));
    int err = -1;
    MappedFile f = MappedFile::open((dir / "f").string(), err);
    ASSERT_TRUE(f.isOpen());
    // Same size, new contents, as `cp` over the file leaves it.
    struct timespec later[2] = {{0, UTIME_OMIT}, {0, 0}};
    ::clock_gettime(CLOCK_REALTIME, &later[1]);
    later[1].tv_sec += 5;
    testsupport::writeBytes(dir / "f", std::string(10000, 'x'));
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), later, 0), 0);
    EXPECT_FALSE(f.intact());
}

// A fault outside every guarded mapping keeps its usual effect: the end of
// the process (or, in a sanitizer build, the sanitizer's report and exit).
TEST(MappedFileDeathTest, UnguardedFaultStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::TempDir dir;
    testsupport::writeBytes(dir / "f", pattern(3 * 4096));
    testsupport::writeBytes(dir / "g", pattern(100));
    EXPECT_DEATH(
        {
            int err = 0;
            MappedFile guarded = MappedFile::open((dir / "g").string(), err);  // installs the handler
            int fd = ::open((dir / "f").c_str(), O_RDONLY);
            auto* p = static_cast<volatile const char*>(::mmap(nullptr, 3 * 4096, PROT_READ, MAP_PRIVATE, fd, 0));
            if (::ftruncate(::open((dir / "f").c_str(), O_WRONLY), 0) != 0) std::_Exit(0);  // no truncation: the test fails
            (void)p[2 * 4096];
            std::_Exit(0);
        },
        "");
}
