#include "command_line.hpp"

#include "query_expansion.hpp"
#include "records.hpp"
#include "scene_analysis.hpp"
#include "text_rules.hpp"

#include <common/io.hpp>

#if __has_include("mattes.hpp")
#include "mattes.hpp"
#define SCENECUE_HAS_MATTES 1
// Weak references: a build whose matte sources are not in yet still links,
// and the matte commands then fail with a message instead.
namespace scenecue {
__attribute__((weak)) AISubjectMatteOutput generateSubjectMatte(const std::string&, const std::string&);
__attribute__((weak)) AISubjectMatteOutput generatePersonMatte(const std::string&, const std::string&);
__attribute__((weak)) AISubjectMatteOutput generateForegroundInstanceMatte(const std::string&, const std::string&,
                                                                           double, double);
}  // namespace scenecue
#endif

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace scenecue {
namespace {

constexpr const char* kUsage =
    "Usage: scenecue analyze <image> | expand <natural-language query> | subject-matte <image> <output.png> | "
    "person-matte <image> <output.png> | foreground-matte <image> <output.png> <x> <y>\n";

int fail(const std::string& message) {
    common::writeAll(STDERR_FILENO, message);
    return 1;
}

int mattesMissing(const std::string& command) {
    return fail("scenecue " + command + " is not available in this build.\n");
}

#ifdef SCENECUE_HAS_MATTES
template <class Run>
int runMatte(bool available, const std::string& command, Run run) {
    if (!available) return mattesMissing(command);
    AISubjectMatteOutput record;
    try {
        record = run();
    } catch (const MatteError& e) {
        return fail(e.what());
    }
    return emit(record);
}
#endif

}  // namespace

double parseCoordinate(const std::string& arg) {
    if (arg.empty() || std::isspace(static_cast<unsigned char>(arg[0]))) return 0.5;
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    char* end = nullptr;
    double v = strtod_l(arg.c_str(), &end, c);
    if (end != arg.c_str() + arg.size()) return 0.5;  // trailing characters or an embedded NUL
    return v;
}

std::string joinedQuery(const std::vector<std::string>& args, std::size_t first) {
    std::string joined;
    for (std::size_t i = first; i < args.size(); ++i) {
        if (i > first) joined += ' ';
        joined += args[i];
    }
    return trimWhitespaceAndNewlines(repairUtf8(joined));
}

int runCommandLine(const std::vector<std::string>& args) {
    stopWords();  // built once at start-up, before any command runs
    if (args.empty()) return fail(kUsage);
    const std::string& command = args[0];
    std::size_t n = args.size() - 1;

    if (command == "analyze") {
        if (n < 1) return fail("Missing thumbnail path.\n");
        AIAnalyzeOutput record;
        try {
            record = analyzeImage(args[1]);
        } catch (const AnalysisError& e) {
            return fail(e.what());
        }
        return emit(record);
    }
    if (command == "expand") {
        std::string query = joinedQuery(args, 1);
        if (query.empty()) return emit(AIExpandOutput{});
        return emit(expandQuery(query));
    }
    if (command == "subject-matte") {
        if (n < 2) return fail("Missing bokeh proxy or matte output path.\n");
#ifdef SCENECUE_HAS_MATTES
        return runMatte(&generateSubjectMatte != nullptr, command, [&] { return generateSubjectMatte(args[1], args[2]); });
#else
        return mattesMissing(command);
#endif
    }
    if (command == "person-matte") {
        if (n < 2) return fail("Missing people-selection proxy or matte output path.\n");
#ifdef SCENECUE_HAS_MATTES
        return runMatte(&generatePersonMatte != nullptr, command, [&] { return generatePersonMatte(args[1], args[2]); });
#else
        return mattesMissing(command);
#endif
    }
    if (command == "foreground-matte") {
        if (n < 4) return fail("Missing object-selection proxy, output path, or selection point.\n");
        // Object selection has no operating-system version gate on Linux.
#ifdef SCENECUE_HAS_MATTES
        double x = parseCoordinate(args[3]), y = parseCoordinate(args[4]);
        return runMatte(&generateForegroundInstanceMatte != nullptr, command, [&] {
            return generateForegroundInstanceMatte(args[1], args[2], x, y); });
#else
        return mattesMissing(command);
#endif
    }
    return fail("Unknown scenecue command: " + command + "\n");
}

}  // namespace scenecue
