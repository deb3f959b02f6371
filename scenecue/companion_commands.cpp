#include "command_line.hpp"

#include <common/io.hpp>
#include <common/program_folders.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace scenecue {
namespace {

int execCompanion(const std::vector<std::string>& args) {
    std::error_code ec;
    std::string program = (common::programFolder(ec) / "scenecue-vision").string();
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (!ec) execv(program.c_str(), argv.data());
    int error = ec ? ec.value() : errno;
    common::writeAll(STDERR_FILENO, "scenecue " + args[0] + " needs " + program +
                                        ", which could not be started: " + std::strerror(error) + "\n");
    return 1;
}

}  // namespace

ImageCommands companionImageCommands(const std::vector<std::string>& args) {
    ImageCommands c;
    c.analyze = [args](const std::string&) { return execCompanion(args); };
    c.subjectMatte = [args](const std::string&, const std::string&) { return execCompanion(args); };
    c.personMatte = [args](const std::string&, const std::string&) { return execCompanion(args); };
    c.foregroundMatte = [args](const std::string&, const std::string&, double, double) { return execCompanion(args); };
    return c;
}

}  // namespace scenecue
