// finalpass: renders black-and-white exports. `finalpass <job-file>` renders
// one job; `finalpass --server` renders one job per line of standard input.
#include "engine.hpp"
#include "export_error.hpp"

#include "common/io.hpp"
#include "common/json_writer.hpp"
#include "common/utf8.hpp"

#include <unistd.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr const char* kFailurePrefix = "Metal export unavailable: ";

int fail(const std::string& description) {
    common::writeAll(STDERR_FILENO, kFailurePrefix + description + "\n");
    return 1;
}

std::string replyLine(const finalpass::ExportReply& reply) {
    return common::writeJson(finalpass::replyJson(reply), common::kEscapedSlashes) + "\n";
}

// {"error": description}. A description can hold a path's raw bytes; bytes
// that are not UTF-8 become U+FFFD so the reply is always valid JSON.
std::string errorLine(const std::string& description) {
    nlohmann::ordered_json error;
    error["error"] = common::utf8::repairPerSequence(description);
    return common::writeJson(error, common::kEscapedSlashes) + "\n";
}

// One reply line per input line, in order; a failed job is an error reply.
void serve(finalpass::Engine& engine) {
    common::LineReader lines(STDIN_FILENO);
    std::string path;
    while (lines.next(path)) {
        // "\r\n" ends a line as well as "\n".
        if (!path.empty() && path.back() == '\r') path.pop_back();
        std::string line;
        try {
            line = replyLine(engine.run(path));
        } catch (const std::exception& e) {
            line = errorLine(e.what());
        }
        common::writeAll(STDOUT_FILENO, line);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<finalpass::Engine> engine;
    try {
        engine = std::make_unique<finalpass::Engine>();
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    if (argc == 2 && std::string(argv[1]) == "--server") {
        serve(*engine);
        return 0;
    }
    if (argc != 2) return fail(finalpass::ExportError(finalpass::EngineErrorCode::arguments).what());

    try {
        std::string line = replyLine(engine->run(argv[1]));
        if (!common::writeAll(STDOUT_FILENO, line)) return 1;
        return 0;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
