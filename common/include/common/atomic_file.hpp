// Atomic replacement of a file: the data goes to a temporary file in the same
// folder, is flushed to storage, renamed over the target, and the folder is
// flushed so the rename survives a crash.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Throws std::system_error carrying the OS description on failure; on failure
// the target is untouched and no temporary file is left behind.
void writeFileAtomically(const std::string& path, std::string_view data);

// A file made in place of `target` by a writer that takes a path (an image
// library's save function): the writer writes path(), a hidden name in the
// target's folder that ends like the target (libraries pick the format by
// the suffix); commit() flushes it to storage and renames it over the
// target. Without commit the file is removed on destruction, so a failed
// write never leaves a short file at the target; a process killed while
// writing leaves only the hidden name. Two writers to one target each
// write their own file: the target ends up whole, from one of them.
class StagedFile {
  public:
    explicit StagedFile(const std::string& target);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    const std::string& path() const { return path_; }
    // Throws std::system_error carrying the OS description; the staged file
    // is then removed and the target untouched.
    void commit();

  private:
    std::string target_;
    std::string path_;
    bool committed_ = false;
};

// Flushes a folder's entries (after a rename or create). Throws std::system_error.
void syncDirectory(const std::string& dir);

}  // namespace common
