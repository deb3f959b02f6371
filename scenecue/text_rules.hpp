// Unicode text rules of scenecue (ICU): trimming of white space and line
// breaks, locale-independent lower case, grapheme-cluster counts and a key
// under which canonically equivalent texts compare equal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace scenecue {

// Removes Unicode white space and line breaks (U+0009...U+000D, U+0085, U+2028,
// U+2029, spaces) at both ends.
std::string trimWhitespaceAndNewlines(std::string_view text);

// Unicode default lower-case mapping, independent of the locale.
std::string lowercased(std::string_view text);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);

// The NFC form: equal keys for canonically equivalent texts.
std::string canonicalKey(std::string_view text);

// Splits at every code point that is not a letter, mark or digit; separators
// in a row give empty pieces, as do separators at either end.
std::vector<std::string> splitAtNonAlphanumerics(std::string_view text);

}  // namespace scenecue
