/*
 * Resolves model names against one folder, either giving nothing or throwing when the file is
 * absent. A data folder that cannot be determined becomes an empty path, which the lookup treats
 * as a missing file.
 */
#include "model_store.hpp"

#include <common/program_folders.hpp>

#include <system_error>

namespace scenecue {

std::filesystem::path modelDirectory() {
    std::error_code ec;
    auto data = common::dataFolder(ec);
    if (ec) return {};
    return data / "models";
}

std::optional<std::filesystem::path> findModelFile(std::string_view name) {
    auto dir = modelDirectory();
    if (dir.empty()) return std::nullopt;
    auto p = dir / std::filesystem::path(name);
    std::error_code ec;
    // This overload returns false instead of throwing when the path cannot be examined.
    if (std::filesystem::is_regular_file(p, ec)) return p;
    return std::nullopt;
}

std::filesystem::path requireModelFile(std::string_view name) {
    if (auto p = findModelFile(name)) return *p;
    throw ModelStoreError("the model file " + std::string(name) + " is missing from the model store " +
                          modelDirectory().string() + " (run scripts/install-models)");
}

}  // namespace scenecue
