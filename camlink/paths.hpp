// Path helpers shared by tether sessions and import.
#pragma once

#include <optional>
#include <string>

namespace camlink {

// Creates a folder with all missing parents; an existing folder is fine.
// Returns the system's description of the failure, if any. A path holding a
// NUL byte is refused rather than silently cut short.
std::optional<std::string> createDirectories(const std::string& path);

std::string joinPath(const std::string& dir, const std::string& name);

// The last path component of a camera-supplied name, or none when nothing
// usable is left (empty, ".", "..", or holding a NUL byte).
std::optional<std::string> lastPathComponent(const std::string& name);

}  // namespace camlink
