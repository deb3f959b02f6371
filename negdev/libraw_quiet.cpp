#include "libraw_quiet.hpp"

namespace negdev {

namespace {

void ignoreDataError(void*, const char*, const int) {}
void ignoreMemoryError(void*, const char*, const char*) {}

}  // namespace

std::unique_ptr<LibRaw> makeQuietLibRaw() {
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    raw->set_dataerror_handler(ignoreDataError, nullptr);
    raw->set_memerror_handler(ignoreMemoryError, nullptr);
    return raw;
}

}  // namespace negdev
