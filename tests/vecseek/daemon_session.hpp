// Test helpers: a daemon driven line by line over pipes, and the shared
// fixture model directory (tiny towers + a sentencepiece model trained here).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <sys/types.h>
#include <vector>

namespace vecseek_test {

std::string vecseekPath();

class DaemonSession {
  public:
    explicit DaemonSession(const std::string& modelDir);
    ~DaemonSession();
    DaemonSession(const DaemonSession&) = delete;
    DaemonSession& operator=(const DaemonSession&) = delete;
    // Sends one line (a line feed is added) and returns the reply line without
    // its line feed; fails the test on a timeout.
    std::string request(const std::string& line, double timeoutSeconds = 60);
    nlohmann::json requestJson(const nlohmann::json& request);

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
};

// A model directory shared by the tests of one run: spiece.model trained with
// spm_train on a generated corpus (pad 0, eos 1, unk 2, like SigLIP's), plus
// the default tiny towers in F32.
const std::string& sharedModelDir();
// A directory holding only the shared tokenizer model.
const std::string& tokenizerOnlyDir();

// The tokenizer's ids for an already canonical text (through the library).
std::vector<int> referenceIds(const std::string& text);

}  // namespace vecseek_test
