// The scenecue command line: the five commands, their argument checks and
// messages, and the exit status.
#pragma once

#include <string>
#include <vector>

namespace scenecue {

// `args` are the arguments after the program name. Writes the record or the
// failure message and returns the exit status (0 or 1).
int runCommandLine(const std::vector<std::string>& args);

// A selection-point coordinate: the whole argument as a C-locale decimal
// number ("nan" and "inf" included); anything else is 0.5.
double parseCoordinate(const std::string& arg);

// `expand`'s query: the arguments joined by single blanks, trimmed of white
// space and line breaks at both ends.
std::string joinedQuery(const std::vector<std::string>& args, std::size_t first);

}  // namespace scenecue
