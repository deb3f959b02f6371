// Where scenecue finds its model files. The program reads no configuration, so
// the store is the models/ folder of the shared data folder, at a fixed place
// relative to the executable (common/program_folders.hpp): an installed
// <prefix>/lib/vxhelpers/scenecue reads <prefix>/share/vxhelpers/models; the
// build tree links <build>/share/vxhelpers/models to the source tree's
// models/ folder, which scripts/install-models fills.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace scenecue {

class ModelStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The model folder for the running executable (it may not exist).
std::filesystem::path modelDirectory();

// `name` is a path relative to the store (e.g. "faces/blazeface-back.onnx").
// Gives nothing when the file is absent.
std::optional<std::filesystem::path> findModelFile(std::string_view name);

// As findModelFile, but a missing file throws ModelStoreError with a message
// that names the file and the store folder ("... is missing from the model
// store <dir>; run scripts/install-models").
std::filesystem::path requireModelFile(std::string_view name);

}  // namespace scenecue
