// How many malloc arenas the threads of a program share.
#pragma once

namespace common {

// Caps the arenas at two. glibc otherwise gives a thread that finds the
// arenas busy one of its own, each reserving 64 MB of address space up front,
// so that the workers of a network runtime or decoder use up a memory limit of
// a few hundred MB before any work is done, and how many arenas are made
// depends on how the threads happen to meet. Call before starting threads.
void capMallocArenas();

}  // namespace common
