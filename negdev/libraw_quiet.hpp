// A LibRaw processor whose data and memory error reports stay silent (by
// default LibRaw prints them on standard error, which the host reads).
#pragma once

#include <libraw/libraw.h>

#include <memory>

namespace negdev {

std::unique_ptr<LibRaw> makeQuietLibRaw();

}  // namespace negdev
