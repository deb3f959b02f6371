/*
 * Caps the malloc arenas, then lets runDaemon decide the exit status.
 */
#include "daemon.hpp"

#include <common/malloc_arenas.hpp>

int main(int argc, char** argv) {
    common::capMallocArenas();
    return vecseek::runDaemon(argc, argv);
}
