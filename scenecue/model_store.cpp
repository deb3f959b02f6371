#include "model_store.hpp"

#include <system_error>

namespace scenecue {

std::filesystem::path modelDirectory() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return (exe.parent_path() / ".." / "share" / "vxhelpers" / "models").lexically_normal();
}

std::optional<std::filesystem::path> findModelFile(std::string_view name) {
    auto dir = modelDirectory();
    if (dir.empty()) return std::nullopt;
    auto p = dir / std::filesystem::path(name);
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p;
    return std::nullopt;
}

std::filesystem::path requireModelFile(std::string_view name) {
    if (auto p = findModelFile(name)) return *p;
    throw ModelStoreError("the model file " + std::string(name) + " is missing from the model store " +
                          modelDirectory().string() + " (run scripts/install-models)");
}

}  // namespace scenecue
