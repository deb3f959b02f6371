// Hostile inputs shared by the programs' tests: pictures that declare more
// than they hold (generated here), damaged files from tests/fixtures/hostile,
// and a child-process environment whose temporary folder can be inspected.
#pragma once

#include "run_process.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace testsupport {

inline std::string hostileFixture(const std::string& name) {
    return std::string(VX_SOURCE_DIR) + "/tests/fixtures/hostile/" + name;
}

inline std::uint32_t pngCrc(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

inline std::string bigEndian32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG of about a hundred bytes whose header declares width x height 8-bit
// RGB pixels; its one image-data chunk holds an empty zlib stream.
inline std::string pngDeclaring(std::uint32_t width, std::uint32_t height) {
    auto chunk = [](const std::string& type, const std::string& data) {
        return bigEndian32(static_cast<std::uint32_t>(data.size())) + type + data + bigEndian32(pngCrc(type + data));
    };
    const std::string header = bigEndian32(width) + bigEndian32(height) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
           chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

// `text` with every occurrence of `path` (and of its file name) replaced by
// "<input>", to compare the messages about two different files.
inline std::string withPathMasked(std::string text, const std::string& path) {
    for (const std::string& p : {path, std::filesystem::path(path).filename().string()}) {
        for (std::size_t at = text.find(p); !p.empty() && at != std::string::npos; at = text.find(p, at))
            text.replace(at, p.size(), "<input>");
    }
    return text;
}

// Paths that name no regular file: a FIFO without a writer (made in `dir`),
// an endless device and a folder, named like pictures. A reader that does
// not refuse them first blocks, or reads forever.
inline std::vector<std::string> nonRegularPictures(const TempDir& dir) {
    const auto fifo = dir / "fifo.jpg";
    if (::mkfifo(fifo.c_str(), 0600) != 0) return {};
    std::filesystem::create_directory(dir / "folder.png");
    return {fifo.string(), "/dev/zero", (dir / "folder.png").string()};
}

// Points TMPDIR (which the children inherit) at a fresh folder for the life
// of the object, so a test can tell whether a program left files there.
class ChildTempFolder {
  public:
    ChildTempFolder() {
        if (const char* old = std::getenv("TMPDIR")) previous_ = old;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    ~ChildTempFolder() {
        if (previous_) ::setenv("TMPDIR", previous_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    ChildTempFolder(const ChildTempFolder&) = delete;
    ChildTempFolder& operator=(const ChildTempFolder&) = delete;
    bool empty() const { return std::filesystem::is_empty(dir_.path()); }

  private:
    TempDir dir_;
    std::optional<std::string> previous_;
};

}  // namespace testsupport
