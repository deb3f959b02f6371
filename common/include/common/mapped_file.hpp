// A read-only memory mapping of a whole regular file that survives the file
// being cut short or rewritten in place by another process.
//
// Touching a mapped page past the file's current end raises SIGBUS, which
// would end the process. While a MappedFile is open, a process-wide SIGBUS
// handler recognises faults inside any open mapping (on any thread, a
// library's included), maps zero pages over the rest of that mapping and
// records the loss; the code reading the mapping carries on over zeros. The
// owner asks intact() once it has used the bytes, and drops the result if
// the answer is no. A SIGBUS outside every open mapping keeps its previous
// effect (another handler, or the default end of the process).
//
// Owners check intact() after the work that reads the data and before
// reporting its result: a failed check means the result may be built from
// zeros or from a mix of old and new contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace common {

class MappedFile {
  public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps the regular file at `path`. On failure returns a closed
    // MappedFile and sets `error` to an errno value: the open's own, EISDIR
    // for a folder, EINVAL for anything else that is not a regular file
    // (a FIFO without a writer does not block the open), ENFILE when too
    // many files are mapped at once.
    static MappedFile open(const std::string& path, int& error);

    // Maps the regular file open on `fd` (borrowed: the mapping keeps its
    // own duplicate). Same errors as open().
    static MappedFile map(int fd, int& error);

    bool isOpen() const { return slot_ >= 0; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

    // Asks the kernel to start reading the whole file ahead.
    void willNeed() const;

    // False once a read of the mapping found a page missing (the file was
    // cut short), or the file's size or modification time differs from when
    // it was mapped (rewritten in place). A closed MappedFile is not intact.
    bool intact() const;

    void close();

  private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;    // the file's size when mapped
    std::size_t mapped_ = 0;  // bytes reserved by the mapping (at least one page)
    int slot_ = -1;           // index in the table of guarded mappings
    int fd_ = -1;             // kept to notice a change in place
    std::int64_t mtimeNs_ = 0;
};

}  // namespace common
