/*
 * Runs the picture commands in this process and turns their outcome into an exit status. Each
 * function calls its analysis or matte step inside a try block, then emits the record once the
 * step has returned, so a failed step writes only its message to standard error and returns 1.
 */
#include "command_line.hpp"
#include "mattes.hpp"
#include "records.hpp"
#include "scene_analysis.hpp"

#include <common/io.hpp>

#include <opencv2/core.hpp>

#include <unistd.h>

#include <string>

namespace scenecue {
namespace {

int fail(const std::string& message) {
    common::writeAll(STDERR_FILENO, message);
    return 1;
}

// A library's error that no step turned into its sentence (memory running
// out in the picture decoder, say) still ends in the command's failure
// sentence, never in an exception escaping main.
std::string description(const std::exception& e) {
    auto* cv = dynamic_cast<const cv::Exception*>(&e);
    // OpenCV's what() wraps the message in version, file and line details; `err` holds the bare
    // description. Trailing breaks are cut below because the callers add their own.
    std::string why = cv ? cv->err : e.what();
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return why;
}

template <class Run>
int runMatte(const char* failed, Run run) {
    AISubjectMatteOutput record;
    try {
        record = run();
    } catch (const MatteError& e) {
        // Printed as it stands, with neither the `failed` prefix nor a line break added, so a
        // MatteError has to carry its complete sentence.
        return fail(e.what());
    } catch (const std::exception& e) {
        return fail(failed + description(e) + "\n");
    }
    return emit(record);
}

}  // namespace

ImageCommands inProcessImageCommands() {
    ImageCommands c;
    c.analyze = [](const std::string& image) {
        AIAnalyzeOutput record;
        try {
            record = analyzeImage(image);
        } catch (const AnalysisError& e) {
            return fail(e.what());
        } catch (const std::exception& e) {
            return fail("Apple Vision analysis failed: " + description(e) + "\n");
        }
        return emit(record);
    };
    c.subjectMatte = [](const std::string& in, const std::string& out) {
        // Capturing by reference works because runMatte calls the lambda before it returns and
        // does not keep it.
        return runMatte("Apple Vision subject analysis failed: ", [&] { return generateSubjectMatte(in, out); });
    };
    c.personMatte = [](const std::string& in, const std::string& out) {
        return runMatte("Apple Vision people selection failed: ", [&] { return generatePersonMatte(in, out); });
    };
    c.foregroundMatte = [](const std::string& in, const std::string& out, double x, double y) {
        return runMatte("Apple Vision object selection failed: ",
                        [&] { return generateForegroundInstanceMatte(in, out, x, y); });
    };
    return c;
}

}  // namespace scenecue
