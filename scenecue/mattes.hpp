// The three selection-matte commands. The command line calls these after its
// own argument checks; each writes the matte PNG at `outputPath` (atomically,
// replacing any file there) and returns the record to print, or throws
// MatteError and leaves `outputPath` as it was.
#pragma once

#include "records.hpp"

#include <stdexcept>
#include <string>

namespace scenecue {

// what() is the complete message for standard error, its final line feed
// included; the caller writes it as it is and ends with status 1.
class MatteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    ~MatteError() override;  // defined beside the commands: it anchors them in the link
};

// `subject-matte`: saliency of the main subject, engine "Apple Vision saliency".
AISubjectMatteOutput generateSubjectMatte(const std::string& inputPath, const std::string& outputPath);

// `person-matte`: people segmentation, engine "Apple Vision person segmentation".
AISubjectMatteOutput generatePersonMatte(const std::string& inputPath, const std::string& outputPath);

// `foreground-matte`: the foreground object at or near the normalised point
// (0,0 top left, 1,1 bottom right; any double, nan included, is accepted),
// engine "Apple Vision foreground instances".
AISubjectMatteOutput generateForegroundInstanceMatte(const std::string& inputPath, const std::string& outputPath,
                                                     double normalizedX, double normalizedY);

}  // namespace scenecue
