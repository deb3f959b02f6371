#include "command_line.hpp"
#include "mattes.hpp"
#include "records.hpp"
#include "scene_analysis.hpp"

#include <common/io.hpp>

#include <unistd.h>

namespace scenecue {
namespace {

int fail(const char* message) {
    common::writeAll(STDERR_FILENO, message);
    return 1;
}

template <class Run>
int runMatte(Run run) {
    AISubjectMatteOutput record;
    try {
        record = run();
    } catch (const MatteError& e) {
        return fail(e.what());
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
        }
        return emit(record);
    };
    c.subjectMatte = [](const std::string& in, const std::string& out) {
        return runMatte([&] { return generateSubjectMatte(in, out); });
    };
    c.personMatte = [](const std::string& in, const std::string& out) {
        return runMatte([&] { return generatePersonMatte(in, out); });
    };
    c.foregroundMatte = [](const std::string& in, const std::string& out, double x, double y) {
        return runMatte([&] { return generateForegroundInstanceMatte(in, out, x, y); });
    };
    return c;
}

}  // namespace scenecue
