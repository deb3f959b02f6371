// The two headerless image files of a job: the working source, mapped into
// memory rather than copied, and the grey output, written straight from the
// final image buffer.
#pragma once

#include "common/mapped_file.hpp"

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

    uint64_t size() const { return size_; }
    const void* data() const { return file_.data(); }

    // Throws ExportError when the file was cut short or rewritten while the
    // job read it: the result may then hold zeros or a mix of two images.
    // Called once the job's passes have run, before the output is written.
    void checkUnchanged() const;

  private:
    std::string path_;
    uint64_t size_ = 0;
    common::MappedFile file_;
};

// Writes `length` bytes to `path`, creating or replacing the file (a plain
// write, not atomic). Throws ExportError with the system's description.
void writeOutputFile(const std::string& path, const void* data, std::size_t length);

}  // namespace finalpass
