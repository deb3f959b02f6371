// Failures of an export job or of the engine. The engine's own errors carry a
// fixed text and a numeric code; failures passed through from the system
// (files, JSON, the compute device) carry the system's description and code 0.
#pragma once

#include <stdexcept>
#include <string>

namespace finalpass {

enum class EngineErrorCode : int {
    arguments = 1,
    noDevice = 2,
    invalidDimensions = 3,
    sizeLimit = 4,
    sourceLength = 5,
    allocation = 6,
    command = 7,
    detailAllocation = 8,
    detailEncoder = 9,
    invalidJob = 10,
    invalidTables = 11,
};

class ExportError : public std::runtime_error {
  public:
    // A failure passed through from the system, with its own description.
    explicit ExportError(const std::string& description) : std::runtime_error(description) {}
    // One of the engine's own errors; `detail` says what was wrong, if given.
    explicit ExportError(EngineErrorCode code, const std::string& detail = {});
    int code() const { return code_; }

  private:
    int code_ = 0;
};

// The fixed text of an engine error ("size limit" for 4, ...).
const char* engineErrorText(EngineErrorCode code);

}  // namespace finalpass
