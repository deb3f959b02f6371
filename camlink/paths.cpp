/*
 * Prepares the folder and file names used by tether transfers. Failures come back as values, with
 * system errors passed through error codes instead of exceptions.
 */
#include "paths.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "bridge.hpp"

namespace camlink {

namespace fs = std::filesystem;

std::optional<std::string> createDirectories(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::make_error_code(std::errc::invalid_argument).message();
    std::error_code ec;
    fs::create_directories(fs::path(path), ec);
    if (ec) return ec.message();
    if (!fs::is_directory(fs::path(path), ec)) return std::make_error_code(std::errc::not_a_directory).message();
    return std::nullopt;
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::optional<std::string> lastPathComponent(const std::string& name) {
    // Trailing slashes go first, so "DCIM/100/" gives "100" and not an empty name.
    std::string n = name;
    while (!n.empty() && n.back() == '/') n.pop_back();
    auto slash = n.find_last_of('/');
    if (slash != std::string::npos) n = n.substr(slash + 1);
    if (n.empty() || n == "." || n == ".." || n.find('\0') != std::string::npos) return std::nullopt;
    return n;
}

std::string standardizedPath(const std::string& path) {
    fs::path p(path);
    if (p.is_relative()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        p = (ec ? fs::path("/") : cwd) / p;
    }
    // Purely textual: "/a/./b/../c/" becomes "/a/c" without consulting the disk, so symbolic links
    // stay unresolved. The loop stops at one character to keep the root "/".
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace camlink
