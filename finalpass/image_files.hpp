// The two headerless image files of a job: the working source, mapped into
// memory rather than copied, and the grey output, written straight from the
// final image buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace finalpass {

class SourceFile {
  public:
    // Opens `path` for reading; throws ExportError with the system's
    // description when it cannot be read. A regular file is mapped and its
    // size taken from the file system; anything else (a pipe, a device) is
    // not read and has size 0, which no job accepts.
    SourceFile(const std::string& path, uint64_t expectedBytes);
    ~SourceFile();
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    uint64_t size() const { return size_; }
    const void* data() const { return data_; }

  private:
    const void* data_ = nullptr;
    uint64_t size_ = 0;
    void* mapping_ = nullptr;
};

// Writes `length` bytes to `path`, creating or replacing the file (a plain
// write, not atomic). Throws ExportError with the system's description.
void writeOutputFile(const std::string& path, const void* data, std::size_t length);

}  // namespace finalpass
