// Vendor-style lens correction from the lensfun database: vignetting,
// transverse chromatic aberration and distortion of a known camera and lens.
#pragma once

#include "image/image.hpp"

#include <memory>
#include <string>

namespace negdev {

struct LensInfo {
    std::string cameraMake;
    std::string cameraModel;
    std::string lensMake;
    std::string lensModel;
    float focalLength = 0;  // millimetres; 0 when unknown
    float aperture = 0;     // f-number; 0 when unknown
};

class LensCorrection {
  public:
    // None unless the database knows both the camera and the lens and holds
    // at least one correction model for the lens.
    static std::unique_ptr<LensCorrection> find(const LensInfo& info);
    ~LensCorrection();

    // Corrects a plane showing the whole sensor image at any scale.
    void apply(PixelPlane& plane) const;

    const std::string& lensName() const { return lensName_; }

  private:
    LensCorrection() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string lensName_;
};

}  // namespace negdev
