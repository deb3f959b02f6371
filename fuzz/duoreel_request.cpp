// duoreel's request reader and the checks made before any picture is read:
// any text is a request or one of the two request errors.
#include "request.hpp"

#include "common/time_uuid.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const duoreel::ComparisonRequest request = duoreel::decodeRequest(text);
        duoreel::validateRequest(request);
        (void)duoreel::brandImagePath(request);
        if (request.creationDate) (void)common::parseISO8601(*request.creationDate);
        (void)duoreel::fileNameOf(request.beforePath);
    } catch (const duoreel::RequestDecodeError&) {
    } catch (const duoreel::ComparisonVideoError&) {}
    return 0;
}
