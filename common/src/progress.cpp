/*
 * Writes progress and stage lines to file descriptor 2. Each line is built whole, from prefix to
 * newline, and then handed to writeAll in one call.
 */
#include "common/progress.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include "common/io.hpp"

namespace common {

void reportProgressWhole(long percent, std::string_view message) {
    std::string line = "VXPROGRESS:" + std::to_string(percent) + ":";
    line.append(message);
    line.push_back('\n');
    writeAll(2, line);
}

void reportProgressFixed(double percent, std::string_view message) {
    // NaN becomes 0 and other values are clamped to 0..100, so 130 prints as 100.00.
    double p = std::isnan(percent) ? 0.0 : std::fmin(100.0, std::fmax(0.0, percent));
    if (p == 0.0) p = 0.0;  // never print "-0.00"
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", p);
    std::string line = "VXPROGRESS:";
    line += buf;
    line.push_back(':');
    line.append(message);
    line.push_back('\n');
    writeAll(2, line);
}

void reportStage(std::string_view stage) {
    std::string line = "VXSTAGE:";
    line.append(stage);
    line.push_back('\n');
    writeAll(2, line);
}

}  // namespace common
