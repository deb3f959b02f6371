#include "image_files.hpp"

#include "export_error.hpp"

#include "common/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace finalpass {
namespace {

std::string sourceFailure(const std::string& path, int err) {
    return "Cannot read the source file \"" + common::pathForMessage(path) + "\": " + std::strerror(err) + ".";
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int close() {
        int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

  private:
    int fd_;
};

}  // namespace

SourceFile::SourceFile(const std::string& path, uint64_t expectedBytes) {
    if (!common::isCarriablePath(path)) throw ExportError(sourceFailure(path, EINVAL));
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw ExportError(sourceFailure(path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw ExportError(sourceFailure(path, errno));
    if (S_ISDIR(st.st_mode)) throw ExportError(sourceFailure(path, EISDIR));
    // A pipe or a device has no length to check against the job's, and
    // reading one up to that length could hold hundreds of gigabytes: it is
    // a source of the wrong length. (O_NONBLOCK keeps a FIFO without a
    // writer from blocking the open.)
    if (!S_ISREG(st.st_mode)) return;

    size_ = static_cast<uint64_t>(st.st_size);
    // A file of the wrong length is rejected by its size alone; mapping
    // it would only cost time.
    if (size_ == 0 || size_ != expectedBytes) return;
    int err = 0;
    file_ = common::MappedFile::map(fd.get(), err);
    if (!file_.isOpen()) throw ExportError(sourceFailure(path, err));
    // The file may have changed between the two looks at its size.
    if (file_.size() != size_) {
        size_ = file_.size();
        file_.close();
        return;
    }
    file_.willNeed();
    path_ = path;
}

void SourceFile::checkUnchanged() const {
    if (!file_.isOpen() || file_.intact()) return;
    // Cut short: the file's length no longer matches the job's.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) != size_)
        throw ExportError(EngineErrorCode::sourceLength);
    throw ExportError(sourceFailure(path_, EIO));
}

void writeOutputFile(const std::string& path, const void* data, std::size_t length) {
    auto failure = [&](int err) {
        return ExportError("Cannot write the output file \"" + common::pathForMessage(path) +
                           "\": " + std::strerror(err) + ".");
    };
    if (!common::isCarriablePath(path)) throw failure(EINVAL);
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) throw failure(errno);
    const char* p = static_cast<const char*>(data);
    std::size_t left = length;
    while (left > 0) {
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw failure(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only when the file is closed.
    if (fd.close() != 0) throw failure(errno);
}

}  // namespace finalpass
