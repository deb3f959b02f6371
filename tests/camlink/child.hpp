// A bridge process driven line by line, the way the host drives it:
// requests on standard input, replies and events read from standard output
// as they come, and an optional script channel on file descriptor 3.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace camlink_test {

// Starts a program with its standard streams on pipes and lets a test talk to it in lines of text
// with time limits. Writes go straight to the pipe; output is gathered in a buffer that line()
// cuts at newlines, and waitFor and its two shorthands parse those lines as JSON. Lines are
// consumed in order, so one passed over while waiting is not found by a later wait, though seen()
// still lists it. The exit status is collected once and then remembered, and wait(), kill() and
// the destructor rely on that to know whether the process still has to be reaped.
class Child {
  public:
    // The program is run with execv, which does not search PATH, so it must be given as a path. If
    // it cannot be run, the child exits with 127 and wait() reports that.
    Child(const std::string& program, const std::vector<std::string>& args, bool controlChannel = false) {
        ::signal(SIGPIPE, SIG_IGN);
        // The -1 marks an absent control channel and ends up in control_, where the destructor
        // tests for it.
        int in[2], out[2], ctl[2] = {-1, -1};
        // Close-on-exec keeps these ends out of programs started later; an inherited write end
        // would stop closeStdin() from giving end of file. The copies made by dup2 lose the flag
        // and survive exec.
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
        if (controlChannel && ::pipe2(ctl, O_CLOEXEC)) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            // Comes after the copies to 0 and 1, because 3 may itself be one of the pipe ends:
            // with only 0 to 2 open, in[0] is 3 and is overwritten here.
            if (controlChannel) ::dup2(ctl[0], 3);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // With the parent's copy gone, a write to the channel fails once the child has exited and
        // cannot fill a pipe that nobody reads.
        if (controlChannel) ::close(ctl[0]);
        stdin_ = in[1];
        stdout_ = out[0];
        control_ = ctl[1];
    }
    ~Child() {
        closeStdin();
        if (control_ >= 0) ::close(control_);
        // A remembered status means the process was already reaped and its pid may belong to
        // another, so it must not be signalled.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        ::close(stdout_);
    }

    pid_t pid() const { return pid_; }
    void send(const std::string& line) { writeAllTo(stdin_, line + "\n"); }
    void sendRaw(const std::string& bytes) { writeAllTo(stdin_, bytes); }
    // Needs controlChannel set in the constructor; otherwise control_ is -1, the write fails and
    // the line is dropped.
    void control(const std::string& line) { writeAllTo(control_, line + "\n"); }
    void closeStdin() {
        if (stdin_ >= 0) ::close(stdin_);
        // Makes a second call harmless, including the destructor's, as the number may since have
        // been reused for another descriptor.
        stdin_ = -1;
    }

    // The next output line, or none when nothing arrives in time.
    std::optional<std::string> line(double seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            // The buffer is searched before the deadline and end of file are looked at, so
            // complete lines already received are still returned. A last line without a newline is
            // not.
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                seen_.push_back(l);
                return l;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || eof_) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            // A timeout and an interrupted poll both go round again, and the check above decides
            // whether time is left.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) eof_ = true;
            else buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Reads lines until one satisfies `match`; the lines before it are kept
    // in `skipped`.
    std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& match, double seconds,
                                          std::vector<nlohmann::json>* skipped = nullptr) {
        // One deadline covers the whole search, so a stream of unrelated events cannot extend it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            auto l = line(left);
            if (!l) return std::nullopt;
            // Throws on a line that is not JSON, so the program must write nothing else to
            // standard output.
            auto j = nlohmann::json::parse(*l);
            if (match(j)) return j;
            if (skipped) skipped->push_back(j);
        }
    }
    std::optional<nlohmann::json> waitForType(const std::string& type, double seconds,
                                              std::vector<nlohmann::json>* skipped = nullptr) {
        return waitFor([&](const nlohmann::json& j) { return j["type"] == type; }, seconds, skipped);
    }
    std::optional<nlohmann::json> waitForReply(const std::string& id, double seconds,
                                               std::vector<nlohmann::json>* skipped = nullptr) {
        // The id is compared as text, so a request sent with id 7 is awaited as "7".
        return waitFor([&](const nlohmann::json& j) { return j["type"] == "response" && j["id"] == id; }, seconds,
                       skipped);
    }
    // Exit status, or none when the process is still running after `seconds`.
    std::optional<int> wait(double seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!status_) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            // A death by signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
            if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            else if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            else ::usleep(5000);
        }
        return status_;
    }
    void kill() {
        ::kill(pid_, SIGKILL);
        // Reaps the process and stores its status, so the destructor does not signal it again.
        wait(10);
    }
    const std::vector<std::string>& seen() const { return seen_; }

  private:
    static void writeAllTo(int fd, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            // A write may take only part of the bytes or be interrupted, so the loop goes on from
            // done. Other errors end it silently, as when the child has closed its end.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, control_ = -1;
    std::string buffer_;
    bool eof_ = false;
    std::optional<int> status_;
    std::vector<std::string> seen_;
};

}  // namespace camlink_test
