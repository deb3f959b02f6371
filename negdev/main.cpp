/*
 * Hands the command line to runMain, with the module loader as provider.
 */
#include "cli.hpp"
#include "metadata/metadata.hpp"

int main(int argc, char** argv) {
    negdev::rawExtensions();
    return negdev::runMain(argc, argv, &negdev::loadedImagingOperations);
}
