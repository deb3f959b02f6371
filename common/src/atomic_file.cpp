/*
 * Replaces a file's contents so that readers of the path find either the old file or the complete
 * new one. writeFileAtomically fills a temporary sibling named by StagedFile; commit then flushes
 * it, renames it over the target and flushes the folder, in that order. Errors leave as
 * std::system_error, and a staged file that was not committed is deleted by its destructor.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "common/io.hpp"

namespace common {

namespace {

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

[[noreturn]] void fail(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

}  // namespace

void syncDirectory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(errno, dir);
    int rc = ::fsync(fd);
    // Saved at once, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    // Some file systems cannot flush a folder; the rename itself has happened.
    if (rc != 0 && e != EINVAL && e != EROFS) fail(e, dir);
}

void writeFileAtomically(const std::string& path, std::string_view data) {
    if (!isCarriablePath(path)) throw std::system_error(EINVAL, std::generic_category(), path);
    // The staged file removes itself on every failure below.
    StagedFile staged(path);
    // O_EXCL makes the open fail on an existing file of that name instead of truncating it.
    const int fd = ::open(staged.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) fail(errno, path);
    if (!writeAll(fd, data)) {
        const int e = errno;
        ::close(fd);
        fail(e, path);
    }
    if (::close(fd) != 0) fail(errno, path);
    staged.commit();
}

StagedFile::StagedFile(const std::string& target) : target_(target) {
    static std::atomic<unsigned> counter{0};
    const auto slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const auto dot = base.find_last_of('.');
    const std::string suffix = dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
    // Staying in the target's folder keeps the rename within one directory, and the suffix is
    // repeated at the end: "out/pic.png" gives "out/.pic.png.tmp-<pid>-0.png".
    path_ = folder + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + suffix;
}

StagedFile::~StagedFile() {
    if (!committed_) ::unlink(path_.c_str());
}

void StagedFile::commit() {
    auto abandon = [&](int err) {
        ::unlink(path_.c_str());
        fail(err, target_);
    };
    if (!isCarriablePath(target_)) abandon(EINVAL);
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) abandon(errno);
    const int synced = ::fsync(fd);
    const int syncErrno = errno;
    ::close(fd);
    if (synced != 0) abandon(syncErrno);
    if (::rename(path_.c_str(), target_.c_str()) != 0) abandon(errno);
    // Set before the folder flush, which can still throw: by then the temporary name is gone and
    // the target is already replaced.
    committed_ = true;
    syncDirectory(parentOf(target_));
}

}  // namespace common
