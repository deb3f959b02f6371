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

// Flushes a folder's entries (after a rename or create). Throws std::system_error.
void syncDirectory(const std::string& dir);

}  // namespace common
