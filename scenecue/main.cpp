// scenecue: the command line, `expand`, and the argument checks of every
// command; the picture commands continue in scenecue-vision.
#include "command_line.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return scenecue::runCommandLine(args, scenecue::companionImageCommands(args));
}
