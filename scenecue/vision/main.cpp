// scenecue-vision: scenecue's picture commands (analyze and the mattes) with
// the image libraries linked in. scenecue hands those commands over to it by
// exec; run directly, it behaves as scenecue does.
#include "command_line.hpp"

#include <common/malloc_arenas.hpp>
#include <opencv2/core/utils/logger.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <pthread.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

void* endByExit(void*) { pthread_exit(nullptr); }

// glibc loads its unwinder (libgcc_s) the first time a thread ends through
// pthread_exit or cancellation, as some libraries' workers do; loading it
// once memory has run out aborts the process instead of letting it fail
// with its sentence. A thread ended that way at start loads it while
// loading is cheap and sure.
void loadThreadUnwinder() {
    pthread_t t;
    if (pthread_create(&t, nullptr, endByExit, nullptr) == 0) pthread_join(t, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    loadThreadUnwinder();
    // Standard error carries only the one failure message.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    common::capMallocArenas();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    int status = scenecue::runCommandLine(args, scenecue::inProcessImageCommands());
    // The record or the sentence is written (straight to the descriptors) and
    // the PNG is in place: end here, without running the libraries' exit
    // handlers, which join their worker threads and, when memory ran out,
    // may wait for ever or throw.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();  // which _exit would skip
#endif
    _exit(status);
}
