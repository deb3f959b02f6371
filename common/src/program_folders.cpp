#include "common/program_folders.hpp"

// The build defines VX_DATA_FROM_PROGRAMS from the installation layout it
// installs (and mirrors in the build tree).
#ifndef VX_DATA_FROM_PROGRAMS
#error "VX_DATA_FROM_PROGRAMS must name the data folder relative to the programs' folder"
#endif

namespace common {

std::filesystem::path programFolder(std::error_code& ec) {
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path();
}

std::filesystem::path dataFolder(std::error_code& ec) {
    auto folder = programFolder(ec);
    if (ec) return {};
    return (folder / VX_DATA_FROM_PROGRAMS).lexically_normal();
}

}  // namespace common
