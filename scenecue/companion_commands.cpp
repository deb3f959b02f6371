#include "command_line.hpp"

#include <common/io.hpp>
#include <common/program_folders.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace scenecue {
namespace {

// OpenCV brings OpenBLAS along, whose start creates a worker per core that
// at once reserves a large buffer (and retries forever when memory is short,
// so the process never ends). scenecue-vision makes no BLAS call, so OpenBLAS
// is told, the only way it listens at load time, to start no workers.
std::vector<std::string> companionEnvironment() {
    constexpr std::string_view kThreads = "OPENBLAS_NUM_THREADS=";
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::string_view(*e).substr(0, kThreads.size()) != kThreads) env.emplace_back(*e);
    env.emplace_back(std::string(kThreads) + "1");
    return env;
}

int execCompanion(const std::vector<std::string>& args) {
    std::error_code ec;
    std::string program = (common::programFolder(ec) / "scenecue-vision").string();
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto env = companionEnvironment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (!ec) execve(program.c_str(), argv.data(), envp.data());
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
