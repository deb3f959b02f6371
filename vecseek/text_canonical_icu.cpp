/*
 * Normalises query text through ICU as UTF-16: lower-casing, dropping punctuated characters,
 * collapsing white space, then trimming. Collapsing has to follow dropping, since "a - b" first
 * becomes "a", two blanks, "b". An ICU failure weakens a step instead of raising an error. The
 * byte-level cut for long queries is separate and works on the raw UTF-8.
 */
#include "text_canonical.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

namespace vecseek {

namespace {

bool isAsciiPunctuation(UChar c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// White space and line breaks as trimmed at the ends: separators (Z*), tab,
// the line-break controls U+000A..U+000D and NEL.
bool isTrimmed(UChar32 c) {
    if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    const auto mask = U_GET_GC_MASK(c);
    return (mask & U_GC_Z_MASK) != 0;
}

// The compiled white-space pattern, built once for the life of the process.
const icu::RegexPattern* whiteSpacePattern() {
    // Concurrent first callers wait for one compile. A failed compile leaves null for good, so
    // callers must check the result.
    static std::once_flag once;
    static std::unique_ptr<icu::RegexPattern> pattern;
    std::call_once(once, [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError pe;
        pattern.reset(icu::RegexPattern::compile(icu::UnicodeString(u"\\s+"), 0, pe, status));
        if (U_FAILURE(status)) pattern.reset();
    });
    return pattern.get();
}

}  // namespace

std::string canonicalizeSiglipText(const std::string& text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
    s.toLower(icu::Locale::getRoot());

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> chars(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::UnicodeString kept;
    if (U_SUCCESS(status) && chars) {
        chars->setText(s);
        int32_t start = chars->first();
        for (int32_t end = chars->next(); end != icu::BreakIterator::DONE; start = end, end = chars->next()) {
            bool punctuation = false;
            // Surrogates lie outside the ASCII ranges, so testing single UTF-16 units is enough.
            // "!" followed by U+0301 is one character here, and both units go.
            for (int32_t i = start; i < end && !punctuation; ++i) punctuation = isAsciiPunctuation(s.charAt(i));
            if (!punctuation) kept.append(s, start, end - start);
        }
    } else {
        // Without a break iterator only the punctuation unit goes; a combining mark after it
        // stays.
        for (int32_t i = 0; i < s.length(); ++i)
            if (!isAsciiPunctuation(s.charAt(i))) kept.append(s.charAt(i));
    }

    icu::UnicodeString collapsed;
    if (const auto* pattern = whiteSpacePattern()) {
        status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(kept, status));
        // The status is tested before m is used, as a failed matcher call may give null.
        if (U_SUCCESS(status)) collapsed = m->replaceAll(icu::UnicodeString(u" "), status);
        if (U_FAILURE(status)) collapsed = kept;
    } else {
        collapsed = kept;
    }

    int32_t begin = 0, end = collapsed.length();
    while (begin < end) {
        const UChar32 c = collapsed.char32At(begin);
        if (!isTrimmed(c)) break;
        begin += U16_LENGTH(c);
    }
    while (end > begin) {
        const UChar32 c = collapsed.char32At(end - 1);
        if (!isTrimmed(c)) break;
        end -= U16_LENGTH(c);
    }
    std::string out;
    collapsed.tempSubStringBetween(begin, end).toUTF8String(out);
    return out;
}

std::string_view tokenizedPart(std::string_view query) {
    if (query.size() <= kQueryBytesKept) return query;
    // The query is longer than kQueryBytesKept here, so query[cut] is in range. The byte at the
    // cut is left out: white space at 16384 keeps the 16384 bytes before it.
    std::size_t cut = kQueryBytesKept;
    while (cut > 0 && !(query[cut] == ' ' || (query[cut] >= '\t' && query[cut] <= '\r'))) --cut;
    if (cut == 0) {
        // Also reached when the only white space is byte 0, where cutting would leave nothing. A
        // three-byte character starting at 16383 moves the cut back to 16383.
        cut = kQueryBytesKept;
        while (cut > 0 && (static_cast<unsigned char>(query[cut]) & 0xC0) == 0x80) --cut;
    }
    return query.substr(0, cut);
}

}  // namespace vecseek
