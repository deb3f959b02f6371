/*
 * Wraps the raw POSIX calls so that callers need not handle short transfers or interrupted calls.
 * Writing loops until every byte is out, LineReader cuts a descriptor's input into lines through
 * its own buffer, and readFile collects a whole file. Paths are checked for NUL bytes before they
 * reach the system as C strings.
 */
#include "common/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace common {

// On false, errno is still that of the failed write, and part of the bytes may already be out. A
// short write advances p and goes on: 10 bytes with 4 accepted leaves 6 for the next round.
bool writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool writeJsonThenNewline(int fd, std::string_view json) {
    bool ok = writeAll(fd, json);
    // The newline is attempted even after a failed write; putting ok first would skip it.
    return writeAll(fd, "\n") && ok;
}

bool LineReader::next(std::string& line) {
    for (;;) {
        size_t nl = buffer_.find('\n', start_);
        if (nl != std::string::npos) {
            line.assign(buffer_, start_, nl - start_);
            start_ = nl + 1;
            return true;
        }
        if (eof_) {
            // A last line without a newline still counts: "a\nb" yields "a", then "b", then false,
            // while "a\n" yields only "a".
            if (start_ < buffer_.size()) {
                line.assign(buffer_, start_, std::string::npos);
                buffer_.clear();
                start_ = 0;
                return true;
            }
            return false;
        }
        // Drop consumed bytes before reading more so the buffer stays bounded
        // by the longest line, not by the whole input.
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        char chunk[65536];
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A read error ends the input like a normal end, so the caller cannot tell them apart.
            eof_ = true;
        } else if (n == 0) {
            eof_ = true;
        } else {
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
}

// c_str() would end at the first NUL, and the system would act on a shorter path.
bool isCarriablePath(std::string_view path) { return path.find('\0') == std::string_view::npos; }

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return isCarriablePath(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string pathForMessage(std::string_view path) {
    std::string shown;
    for (char c : path) {
        if (c == '\0') shown += "\\0";
        else shown += c;
    }
    return shown;
}

std::string readFile(const std::string& path) {
    if (!isCarriablePath(path)) throw std::system_error(EINVAL, std::generic_category(), path);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    std::string data;
    struct stat st {};
    // The size is only a reservation hint; the loop reads until end of file.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw std::system_error(e, std::generic_category(), path);
        }
        if (n == 0) break;
        data.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace common
