// Standard-stream helpers: unbuffered whole writes and a line reader over a
// file descriptor.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Writes every byte (retrying short writes and EINTR). Returns false on error.
bool writeAll(int fd, std::string_view bytes);

// Writes `json` then "\n" as a second write, the way the daemons and scenecue
// reply on file descriptor 1.
bool writeJsonThenNewline(int fd, std::string_view json);

// Reads lines split at "\n" only; a "\r" stays part of the line. A last line
// without a line feed still counts. Memory is bounded by the longest line.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}
    // Returns false at end of input (or on a read error) when no line is left.
    bool next(std::string& line);

  private:
    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool eof_ = false;
};

// Reads a whole file; throws std::system_error with the OS description
// (EINVAL for a path the file system cannot carry).
std::string readFile(const std::string& path);

// False for text that cannot name a file: the system's calls end a path at
// its first NUL, so such a text would silently name another, shorter path.
bool isCarriablePath(std::string_view path);

// True when `path` (carriable) names a regular file, following links. A
// reader that looks for a picture's format reads a FIFO or a device
// (/dev/zero) without end, or blocks opening a FIFO that has no writer;
// this check opens nothing.
bool isRegularFile(const std::string& path);

// The path as a message quotes it: each NUL written as the two characters
// "\0", since a message is printed as a C string and would end at the NUL.
std::string pathForMessage(std::string_view path);

}  // namespace common
