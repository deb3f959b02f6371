// Runs a built program the way the host does: arguments, bytes on standard
// input, and the exact bytes of standard output and standard error back.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // standard output bytes
    std::string err;  // standard error bytes
};

// `program` is a path; `args` excludes argv[0]. Standard input receives
// `input` and is then closed. Kills the child after `timeoutSeconds`.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = {}, double timeoutSeconds = 60.0);

// A fresh empty folder under the system temporary folder, removed on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

void writeBytes(const std::filesystem::path& p, const std::string& bytes);
std::string readBytes(const std::filesystem::path& p);

}  // namespace testsupport
