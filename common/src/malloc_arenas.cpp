/*
 * Limits glibc's malloc to two arenas for the whole process.
 */
#include "common/malloc_arenas.hpp"

#include <malloc.h>

namespace common {

void capMallocArenas() { mallopt(M_ARENA_MAX, 2); }

}  // namespace common
