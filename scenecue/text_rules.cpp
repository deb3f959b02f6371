/*
 * Trimming and splitting walk the UTF-8 bytes in place and return unaltered slices of the input,
 * while lower-casing, counting and the key go through a UTF-16 ICU string, in which ill-formed
 * bytes become U+FFFD. The functions share no state and can be called in any order. Where ICU
 * reports a failure, counting and the key fall back to a simpler answer instead of throwing.
 */
#include "text_rules.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace scenecue {
namespace {

icu::UnicodeString toUnicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Swift's whitespacesAndNewlines: White_Space plus the line separators.
bool isWhitespaceOrNewline(UChar32 c) { return u_isUWhiteSpace(c) || c == 0x2028 || c == 0x2029 || c == 0x85; }

bool isAlphanumeric(UChar32 c) {
    // Letters (L*), marks (M*) and digits (Nd) keep words together.
    int8_t t = u_charType(c);
    switch (t) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER: return true;
        default: return false;
    }
}

}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t len = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < len) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, len, c);
        // An ill-formed sequence gives a negative c and ends the trimming, so broken bytes stay in
        // the result.
        if (c < 0 || !isWhitespaceOrNewline(c)) break;
        begin = next;
    }
    int32_t end = len;
    // Stopping at begin keeps the length below from going negative: for text that is all white
    // space begin is already len, and the result is empty.
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, 0, prev, c);
        if (c < 0 || !isWhitespaceOrNewline(c)) break;
        end = prev;
    }
    return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string lowercased(std::string_view text) {
    auto u = toUnicode(text);
    u.toLower(icu::Locale::getRoot());
    return toUtf8(u);
}

std::size_t characterCount(std::string_view text) {
    if (text.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    auto u = toUnicode(text);
    // Without a break iterator the count is of code points, so e followed by U+0301 counts as 2
    // instead of 1.
    if (U_FAILURE(status)) return static_cast<std::size_t>(u.countChar32());
    it->setText(u);
    std::size_t n = 0;
    // The boundary at 0 is not counted; each later one closes a cluster.
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++n;
    return n;
}

// The embedding file is sorted by these keys and searched with them, so a different normal form
// here would make lookups in existing files miss.
std::string canonicalKey(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    auto u = toUnicode(text);
    auto n = nfc->normalize(u, status);
    if (U_FAILURE(status)) return std::string(text);
    return toUtf8(n);
}

std::vector<std::string> splitAtNonAlphanumerics(std::string_view text) {
    std::vector<std::string> pieces;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t len = static_cast<int32_t>(text.size());
    int32_t i = 0, pieceStart = 0;
    while (i < len) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        // For "a,,b" the first comma closes "a", the second closes an empty piece, and "b" is
        // added after the loop. Ill-formed bytes separate too.
        if (c < 0 || !isAlphanumeric(c)) {
            pieces.emplace_back(text.substr(static_cast<size_t>(pieceStart), static_cast<size_t>(start - pieceStart)));
            pieceStart = i;
        }
    }
    // Added even when nothing is left, so empty text gives one empty piece.
    pieces.emplace_back(text.substr(static_cast<size_t>(pieceStart)));
    return pieces;
}

}  // namespace scenecue
