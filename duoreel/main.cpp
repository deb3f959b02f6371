// duoreel <request.json>: renders the before/after wipe video that the request
// describes. Progress lines and at most one failure line go to standard error;
// nothing is printed on standard output.
#include <exception>
#include <new>
#include <string>

#include "common/io.hpp"
#include "common/malloc_arenas.hpp"
#include "encoder.hpp"
#include "request.hpp"

int main(int argc, char** argv) {
    common::capMallocArenas();
    std::string failure;
    try {
        if (argc != 2) throw duoreel::ComparisonVideoError::usage();
        const duoreel::ComparisonRequest request = duoreel::readRequestFile(argv[1]);
        duoreel::encode(request);
        return 0;
    } catch (const std::bad_alloc&) {
        failure = "Not enough memory to make the comparison video.";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    common::writeAll(2, failure + "\n");
    return 1;
}
