// finalpass's job reader and the checks made before any file is opened: any
// text is either a job or an ExportError, never another failure.
#include "export_error.hpp"
#include "job.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const finalpass::ExportJob job =
            finalpass::parseJob(std::string_view(reinterpret_cast<const char*>(data), size));
        finalpass::checkParams(job.params);
        std::uint64_t bytes = 0;
        (void)finalpass::sourceByteCount(job.params, bytes);
        finalpass::checkTables(job);
    } catch (const finalpass::ExportError&) {}
    return 0;
}
