// Test double: hands back the same property dictionary for every file.
#pragma once

#include "metadata/image_properties.hpp"

namespace negdev {

class FixedImagePropertySource : public ImagePropertySource {
  public:
    explicit FixedImagePropertySource(std::optional<Value> properties) : properties_(std::move(properties)) {}
    std::optional<Value> copyProperties(const std::filesystem::path&) const override { return properties_; }

  private:
    std::optional<Value> properties_;
};

}  // namespace negdev
