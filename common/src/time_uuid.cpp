/*
 * Converts between millisecond UTC times and ISO 8601 text, and makes random UUIDs. The formatting
 * functions all go through format, with system_clock values floored to milliseconds first. Parsing
 * checks the digit positions, reads the fields, then takes an optional fraction and a required
 * zone, and subtracts the zone offset before the range check. newUUID stands apart from the rest
 * and draws its bytes from the kernel.
 */
#include "common/time_uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <random>
#include <system_error>

namespace common {

namespace {

// 0000-01-01T00:00:00Z and the first instant after 9999-12-31T23:59:59.999Z.
constexpr std::int64_t kFirstSecond = -62'167'219'200;
constexpr std::int64_t kEndSecond = 253'402'300'800;
static_assert(sizeof(std::time_t) == 8, "dates beyond 2038 need a 64-bit time_t");

std::string format(UtcMillis t, bool millis) {
    using namespace std::chrono;
    auto since = t.time_since_epoch();
    // floor rounds towards the past, so ms stays in 0..999 before 1970 too: -1 ms splits into
    // second -1 and 999 ms.
    auto secs = floor<seconds>(since);
    auto ms = duration_cast<milliseconds>(since - secs).count();
    std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    if (millis)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace

std::string iso8601UTC(UtcMillis t) { return format(t, false); }
std::string iso8601UTCMillis(UtcMillis t) { return format(t, true); }
std::string iso8601UTC(std::chrono::system_clock::time_point t) {
    return format(std::chrono::floor<std::chrono::milliseconds>(t), false);
}
std::string iso8601UTCMillis(std::chrono::system_clock::time_point t) {
    return format(std::chrono::floor<std::chrono::milliseconds>(t), true);
}

namespace {

// sscanf's %d also takes blanks and signs ("T-1:00"); every field of the
// date is written with digits only.
bool digitsAt(const std::string& text, std::size_t from, std::initializer_list<std::size_t> offsets) {
    for (std::size_t k : offsets) {
        if (from + k >= text.size() || text[from + k] < '0' || text[from + k] > '9') return false;
    }
    return true;
}

}  // namespace

std::optional<UtcMillis> parseISO8601(const std::string& text) {
    // The offsets left out (4, 7, 10, 13, 16) hold the separators, which the sscanf format
    // matches.
    if (!digitsAt(text, 0, {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})) return std::nullopt;
    int y, mo, d, h, mi, s;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6 ||
        consumed != 19)
        return std::nullopt;
    // Second 60, a leap second, is accepted; timegm carries it into the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    size_t i = 19;
    long millis = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        int digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Digits after the third are consumed but dropped, so .1239 gives 123, while .5 is
            // padded to 500 below.
            if (digits < 3) millis = millis * 10 + (text[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0) return std::nullopt;
        for (int k = digits; k < 3; ++k) millis *= 10;
    }
    long offset = 0;
    if (i < text.size() && text[i] == 'Z') {
        ++i;
    } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-') && text[i + 3] == ':') {
        int oh, om;
        if (!digitsAt(text, i, {1, 2, 4, 5})) return std::nullopt;
        if (std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
        // The offset is how far local time runs ahead of UTC and is subtracted below: 12:00+02:00
        // becomes 10:00Z.
        offset = (oh * 3600L + om * 60L) * (text[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // time_t is 64-bit here, so every four-digit year converts exactly.
    const std::int64_t seconds = static_cast<std::int64_t>(timegm(&tm)) - offset;
    // Checked after the offset is applied: 0000-01-01T00:00:00+01:00 falls before year 0 and is
    // refused, so a parsed value formats with a four-digit year.
    if (seconds < kFirstSecond || seconds >= kEndSecond) return std::nullopt;
    return UtcMillis(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
}

std::string newUUID() {
    unsigned char b[16];
    size_t got = 0;
    while (got < sizeof b) {
        // getrandom may fill only part of the buffer or be interrupted by a signal, so the loop
        // goes on from got.
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<size_t>(n);
    }
    // Sets version 4 in the high half of byte 6 and the variant bits 10 at the top of byte 8: 0xAB
    // in byte 6 becomes 0x4B. The other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

}  // namespace common
