// Read-only scan of the host's visual search index.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vecseek {

class IndexScan {
  public:
    enum class Step { Row, Done, Failed };
    virtual ~IndexScan() = default;
    virtual Step step() = 0;
    // Column 3 of the current row (empty for NULL); valid until the next step.
    virtual std::span<const std::uint8_t> embedding() = 0;
    // Column 0, 1 or 2 of the current row as bytes up to the first zero byte
    // (empty for NULL); valid until the next step.
    virtual std::string_view text(int column) = 0;
    // The library's message for the last failure, as UTF-8 (empty when it is not valid UTF-8).
    virtual std::string errorMessage() = 0;
};

// Opens `path` read-only and prepares
// "SELECT photo_id,path_hint,source_id,embedding FROM visual_embeddings".
// On failure returns null and sets `error`.
std::unique_ptr<IndexScan> openIndexScan(const std::string& path, std::string& error);

}  // namespace vecseek
