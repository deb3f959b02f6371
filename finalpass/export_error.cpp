/*
 * Builds the message an ExportError carries from its code: the fixed text for the code, then any
 * detail, then the code's number, which the exception also stores as an int.
 */
#include "export_error.hpp"

namespace finalpass {

const char* engineErrorText(EngineErrorCode code) {
    switch (code) {
        case EngineErrorCode::arguments: return "arguments";
        case EngineErrorCode::noDevice: return "No Metal device";
        case EngineErrorCode::invalidDimensions: return "invalid dimensions";
        case EngineErrorCode::sizeLimit: return "size limit";
        case EngineErrorCode::sourceLength: return "source length";
        case EngineErrorCode::allocation: return "allocation";
        case EngineErrorCode::command: return "Metal command";
        case EngineErrorCode::detailAllocation: return "detail allocation";
        case EngineErrorCode::detailEncoder: return "detail encoder";
        case EngineErrorCode::invalidJob: return "invalid job";
        case EngineErrorCode::invalidTables: return "invalid tables";
    }
    // The switch has no default, so compilers that check enum switches can warn about a code
    // without a text; a value outside the enumerators ends up here.
    return "unknown";
}

namespace {
// For sourceLength, the detail "short" gives "source length: short (error N)", N being the code's
// number; an empty detail drops the colon too.
std::string describe(EngineErrorCode code, const std::string& detail) {
    std::string s = engineErrorText(code);
    if (!detail.empty()) s += ": " + detail;
    return s + " (error " + std::to_string(static_cast<int>(code)) + ")";
}
}  // namespace

ExportError::ExportError(EngineErrorCode code, const std::string& detail)
    : std::runtime_error(describe(code, detail)), code_(static_cast<int>(code)) {}

}  // namespace finalpass
