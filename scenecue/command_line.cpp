/*
 * Picks the command by the first argument and checks how many operands follow it. `expand` is
 * answered here, while the picture commands go to the matching function of `ImageCommands`, whose
 * status is returned unchanged. Failures found here are written to standard error and return 1.
 * Operands beyond the needed ones are ignored, except by `expand`, which joins them all.
 */
#include "command_line.hpp"

#include "query_expansion.hpp"
#include "records.hpp"
#include "text_rules.hpp"

#include <common/io.hpp>
#include <common/utf8.hpp>

#include <unistd.h>

#include <cctype>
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

}  // namespace

double parseCoordinate(const std::string& arg) {
    // strtod_l would skip leading white space and read an empty argument as 0, and the end check
    // below would let both through.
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
        // Goes by position, not by content, so an empty argument still adds its blank: "red", "",
        // "car" joins with two blanks.
        if (i > first) joined += ' ';
        joined += args[i];
    }
    return trimWhitespaceAndNewlines(common::utf8::repairPerSequence(joined));
}

int runCommandLine(const std::vector<std::string>& args, const ImageCommands& image) {
    stopWords();  // built once at start-up, before any command runs
    if (args.empty()) return fail(kUsage);
    const std::string& command = args[0];
    std::size_t n = args.size() - 1;

    if (command == "analyze") {
        if (n < 1) return fail("Missing thumbnail path.\n");
        return image.analyze(args[1]);
    }
    if (command == "expand") {
        std::string query = joinedQuery(args, 1);
        // An empty or all-blank query is no failure: it yields a default record.
        if (query.empty()) return emit(AIExpandOutput{});
        return emit(expandQuery(query));
    }
    if (command == "subject-matte") {
        if (n < 2) return fail("Missing bokeh proxy or matte output path.\n");
        return image.subjectMatte(args[1], args[2]);
    }
    if (command == "person-matte") {
        if (n < 2) return fail("Missing people-selection proxy or matte output path.\n");
        return image.personMatte(args[1], args[2]);
    }
    // Only the number of operands is checked; a coordinate that does not parse selects 0.5 and the
    // command goes on.
    if (command == "foreground-matte") {
        if (n < 4) return fail("Missing object-selection proxy, output path, or selection point.\n");
        // Object selection has no operating-system version gate on Linux.
        return image.foregroundMatte(args[1], args[2], parseCoordinate(args[3]), parseCoordinate(args[4]));
    }
    return fail("Unknown scenecue command: " + command + "\n");
}

}  // namespace scenecue
