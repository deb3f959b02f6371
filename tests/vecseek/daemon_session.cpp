/*
 * Starts the vecseek program as a child daemon, exchanges single lines with it over two pipes, and
 * builds the folders it is started on. A request writes a line and then collects output until a
 * whole reply line is there, keeping the surplus for the next call. The tokenizer is trained on
 * first use and copied into both model folders. Function-local statics hold the results, so later
 * callers share the same files and must leave them unchanged.
 */
#include "daemon_session.hpp"

#include "run_process.hpp"
#include "tiny_model.hpp"

#include <gtest/gtest.h>
#include <sentencepiece_processor.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vecseek_test {

namespace fs = std::filesystem;

std::string vecseekPath() { return std::string(VX_BIN_DIR) + "/vecseek"; }

DaemonSession::DaemonSession(const std::string& modelDir) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[0]);
        // The child must drop its copy of the write end, or it would never see the end of its own
        // input.
        close(toChild[1]);
        close(fromChild[0]);
        close(fromChild[1]);
        const std::string prog = vecseekPath();
        execl(prog.c_str(), prog.c_str(), "daemon", modelDir.c_str(), static_cast<char*>(nullptr));
        // Reached when execl fails. _exit skips the exit handlers and stream buffers copied from
        // the test program.
        _exit(127);
    }
    close(toChild[0]);
    // With the parent's copy closed, read reports end of output once the daemon is gone.
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
}

DaemonSession::~DaemonSession() {
    // Closing the input comes first, as it is what makes the daemon finish; waiting before that
    // would block forever.
    if (in_ >= 0) close(in_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    if (out_ >= 0) close(out_);
}

std::string DaemonSession::request(const std::string& line, double timeoutSeconds) {
    const std::string bytes = line + "\n";
    if (write(in_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        ADD_FAILURE() << "could not write to the daemon";
        return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        const auto nl = buffer_.find('\n');
        // Bytes after the first line feed stay for the next call: "abc\ndef" returns "abc" and
        // leaves "def".
        if (nl != std::string::npos) {
            std::string reply = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return reply;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "no reply to " << line;
            return {};
        }
        pollfd p{out_, POLLIN, 0};
        // A poll that times out or is interrupted goes round again, where the deadline check
        // decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        const ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) {
            ADD_FAILURE() << "the daemon closed its output";
            return {};
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

nlohmann::json DaemonSession::requestJson(const nlohmann::json& request) {
    // dump() escapes line feeds inside strings, so a request stays on one line. this-> is needed
    // because the parameter hides the method.
    const std::string reply = this->request(request.dump());
    auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (parsed.is_discarded()) ADD_FAILURE() << "not JSON: " << reply;
    return parsed;
}

namespace {

// Removed when the test program ends.
struct FixtureRoot {
    fs::path path;
    FixtureRoot() {
        char tmpl[] = "/tmp/vecseek-fixture-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~FixtureRoot() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

FixtureRoot& root() {
    static FixtureRoot r;
    return r;
}

std::string trainTokenizer() {
    const fs::path dir = root().path / "spm";
    fs::create_directories(dir);
    std::ofstream corpus(dir / "corpus.txt");
    const char* words[] = {"a",     "photo",  "of",     "the",   "dog",    "cat",      "beach",  "mountain", "sunset",
                           "hello", "world",  "black",  "white", "street", "portrait", "river",  "city",     "night",
                           "snow",  "forest", "people", "car",   "old",    "house",    "window", "light",    "shadow"};
    unsigned s = 7;
    for (int line = 0; line < 400; ++line) {
        for (int w = 0; w < 8; ++w) {
            // A fixed seed and wrapping unsigned arithmetic give the same corpus on each run. The
            // first step gives 3429651764, whose upper 16 bits are 52332; modulo 27 words that is
            // 6, "beach".
            s = s * 1103515245u + 12345u;
            corpus << words[(s >> 16) % (sizeof words / sizeof *words)] << (w < 7 ? " " : "\n");
        }
    }
    // Flushes the corpus before spm_train opens it.
    corpus.close();
    const auto r = testsupport::runProcess(
        "/usr/bin/spm_train",
        {"--input=" + (dir / "corpus.txt").string(), "--model_prefix=" + (dir / "spiece").string(), "--vocab_size=48",
         "--hard_vocab_limit=false", "--model_type=unigram", "--pad_id=0", "--eos_id=1", "--unk_id=2", "--bos_id=-1",
         "--num_threads=1", "--minloglevel=2"},
        "", 120);
    if (r.status != 0) throw std::runtime_error("spm_train failed: " + r.err);
    return (dir / "spiece.model").string();
}

const std::string& tokenizerModel() {
    static const std::string path = trainTokenizer();
    return path;
}

}  // namespace

const std::string& tokenizerOnlyDir() {
    static const std::string dir = [] {
        const fs::path d = root().path / "tokenizer-only";
        fs::create_directories(d);
        // copy_file refuses an existing target, so this has to run once.
        fs::copy_file(tokenizerModel(), d / "spiece.model");
        return d.string();
    }();
    return dir;
}

const std::string& sharedModelDir() {
    static const std::string dir = [] {
        const fs::path d = root().path / "model";
        fs::create_directories(d);
        fs::copy_file(tokenizerModel(), d / "spiece.model");
        writeTinyModel(d.string());
        return d.string();
    }();
    return dir;
}

std::vector<int> referenceIds(const std::string& text) {
    sentencepiece::SentencePieceProcessor sp;
    if (!sp.Load(tokenizerModel()).ok()) ADD_FAILURE() << "tokenizer model";
    std::vector<int> ids;
    sp.Encode(text, &ids);
    return ids;
}

}  // namespace vecseek_test
