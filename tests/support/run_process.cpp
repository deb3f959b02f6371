/*
 * Runs a program as a child, feeds it input and collects its two output streams and a status
 * number; it also gives tests scratch folders and whole-file reads and writes. One poll loop
 * serves the three pipes together, because handling them in turn could leave parent and child
 * waiting for each other. The loop ends when both output pipes close or the deadline passes, and
 * only then is the child reaped.
 */
#include "run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testsupport {

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                         double timeoutSeconds) {
    int inPipe[2], outPipe[2], errPipe[2];
    // O_CLOEXEC closes the original descriptors at exec while the copies made by dup2 stay open.
    // Without it the child would hold the write end of its own input and never see its end.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent has to drop its copies of the child's ends, or the output pipes would never
    // report end of file.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    // Lets a write to a child that has exited return EPIPE instead of ending the test process; the
    // setting is process-wide.
    signal(SIGPIPE, SIG_IGN);

    ProcessResult r;
    size_t written = 0;
    int inFd = inPipe[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        // A blocking write of input larger than the pipe could stall the loop while the child
        // waits for its output to be read.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    bool outOpen = true, errOpen = true;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
    char buf[65536];
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        // clang-format off
        if (outOpen) { fds[n] = {outPipe[0], POLLIN, 0}; outIdx = n++; }
        if (errOpen) { fds[n] = {errPipe[0], POLLIN, 0}; errIdx = n++; }
        if (inFd >= 0) { fds[n] = {inFd, POLLOUT, 0}; inIdx = n++; }
        // clang-format on
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        int pr = poll(fds, n, static_cast<int>(left));
        if (pr < 0 && errno == EINTR) continue;
        auto drain = [&](int idx, int fd, std::string& into, bool& open) {
            // POLLHUP must lead to a read as well: it yields what is left in the pipe, then 0,
            // which closes the stream.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t k = read(fd, buf, sizeof buf);
            if (k > 0) into.append(buf, static_cast<size_t>(k));
            else if (k == 0 || errno != EINTR) open = false;
        };
        drain(outIdx, outPipe[0], r.out, outOpen);
        drain(errIdx, errPipe[0], r.err, errOpen);
        if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t k = write(inFd, input.data() + written, input.size() - written);
            if (k > 0) written += static_cast<size_t>(k);
            if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(outPipe[0]);
    close(errPipe[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A signal is reported as a shell does, so the SIGKILL sent at the deadline gives 128 + 9 =
    // 137; a failed exec gives 127.
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
    return r;
}

TempDir::TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto p = std::filesystem::temp_directory_path() /
                 ("vxtest-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away the owner's rights, which would stop the removal. Errors go to
    // ec, as a destructor mustn't throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void writeBytes(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string readBytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    // For an empty file this sets the failbit of s, yet str() still returns the empty string.
    s << f.rdbuf();
    return s.str();
}

}  // namespace testsupport
