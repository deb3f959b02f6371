// scenecue-vision: scenecue's picture commands (analyze and the mattes) with
// the image libraries linked in. scenecue hands those commands over to it by
// exec; run directly, it behaves as scenecue does.
#include "command_line.hpp"

#include <opencv2/core/utils/logger.hpp>

#include <malloc.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Standard error carries only the one failure message.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // Every thread that allocates would otherwise get a malloc arena of its
    // own, each reserving 64 MB of address space up front; the network
    // runtime's and the decoder's workers would use up a memory limit of a
    // few hundred MB before any work is done.
    mallopt(M_ARENA_MAX, 2);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return scenecue::runCommandLine(args, scenecue::inProcessImageCommands());
}
