// The scenecue command line: the five commands, their argument checks and
// messages, and the exit status.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace scenecue {

// What runs the picture commands once their arguments have passed the checks;
// each writes its record or its message and returns the exit status.
struct ImageCommands {
    std::function<int(const std::string& image)> analyze;
    std::function<int(const std::string& image, const std::string& output)> subjectMatte;
    std::function<int(const std::string& image, const std::string& output)> personMatte;
    std::function<int(const std::string& image, const std::string& output, double x, double y)> foregroundMatte;
};

// `args` are the arguments after the program name. Writes the record or the
// failure message and returns the exit status (0 or 1).
int runCommandLine(const std::vector<std::string>& args, const ImageCommands& image);

// The picture commands run in this process (analysis and segmentation
// libraries linked in).
ImageCommands inProcessImageCommands();

// The picture commands handed to the companion program scenecue-vision
// beside this executable, which gets the same arguments by exec (same
// process, same standard streams). Keeps the image libraries, whose loading
// alone costs more than a whole `expand`, out of `scenecue` itself.
ImageCommands companionImageCommands(const std::vector<std::string>& args);

// A selection-point coordinate: the whole argument as a C-locale decimal
// number ("nan" and "inf" included); anything else is 0.5.
double parseCoordinate(const std::string& arg);

// `expand`'s query: the arguments joined by single blanks, trimmed of white
// space and line breaks at both ends.
std::string joinedQuery(const std::vector<std::string>& args, std::size_t first);

}  // namespace scenecue
