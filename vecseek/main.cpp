#include "daemon.hpp"

int main(int argc, char** argv) { return vecseek::runDaemon(argc, argv); }
