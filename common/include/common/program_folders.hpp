// Where a program finds what is installed with it. The programs read no
// configuration, so everything is found from the running executable: its
// companion files sit in the same folder, and the shared data (the model
// store) in a folder at a fixed path relative to it. Nothing depends on the
// installation prefix, so a moved installation keeps working, and the build
// tree has the same shape as an installation.
#pragma once

#include <filesystem>
#include <system_error>

namespace common {

// The folder holding the running executable, symbolic links resolved.
// Empty, with `ec` set, when the system cannot tell.
std::filesystem::path programFolder(std::error_code& ec);

// The programs' shared data folder (share/vxhelpers of the installation).
std::filesystem::path dataFolder(std::error_code& ec);

}  // namespace common
