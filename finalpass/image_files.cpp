#include "image_files.hpp"

#include "export_error.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace finalpass {
namespace {

std::string sourceFailure(const std::string& path, int err) {
    return "Cannot read the source file \"" + path + "\": " + std::strerror(err) + ".";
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
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw ExportError(sourceFailure(path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw ExportError(sourceFailure(path, errno));
    if (S_ISDIR(st.st_mode)) throw ExportError(sourceFailure(path, EISDIR));

    if (S_ISREG(st.st_mode)) {
        size_ = static_cast<uint64_t>(st.st_size);
        // A file of the wrong length is rejected by its size alone; mapping
        // it would only cost time.
        if (size_ == 0 || size_ != expectedBytes) return;
        void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (m == MAP_FAILED) throw ExportError(sourceFailure(path, errno));
        ::madvise(m, size_, MADV_WILLNEED);
        mapping_ = m;
        data_ = m;
        return;
    }

    const uint64_t limit = expectedBytes == UINT64_MAX ? expectedBytes : expectedBytes + 1;
    unsigned char chunk[65536];
    while (copy_.size() < limit) {
        std::size_t want = sizeof chunk;
        if (limit - copy_.size() < want) want = static_cast<std::size_t>(limit - copy_.size());
        ssize_t n = ::read(fd.get(), chunk, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ExportError(sourceFailure(path, errno));
        }
        if (n == 0) break;
        copy_.insert(copy_.end(), chunk, chunk + n);
    }
    size_ = copy_.size();
    data_ = copy_.data();
}

SourceFile::~SourceFile() {
    if (mapping_ != nullptr) ::munmap(mapping_, size_);
}

void writeOutputFile(const std::string& path, const void* data, std::size_t length) {
    auto failure = [&](int err) {
        return ExportError("Cannot write the output file \"" + path + "\": " + std::strerror(err) + ".");
    };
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
