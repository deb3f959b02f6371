// UTF-8 checking and the ways ill-formed text is made valid. The repairs
// differ in what the host sees, so each program keeps the one its replies
// were built with:
//  - per sequence: each maximal ill-formed subpart becomes one U+FFFD (the
//    Unicode recommended practice, what ICU's U8_NEXT and nlohmann's
//    "replace" give): "\xE2\x82" is one U+FFFD;
//  - per byte: every byte that does not start a well-formed sequence becomes
//    U+FFFD, NUL included (camera texts): "\xE2\x82" is two;
//  - Latin-1: text that is not UTF-8 is read byte for byte as Latin-1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::utf8 {

// The length of the well-formed sequence starting at bytes[i], or 0 when it
// is ill-formed (overlong forms, surrogates and code points past U+10FFFF
// included). NUL is a well-formed one-byte sequence.
std::size_t sequenceLength(std::string_view bytes, std::size_t i);

bool isValid(std::string_view bytes);

std::string repairPerSequence(std::string_view bytes);

std::string repairPerByte(std::string_view bytes);

// `bytes` when valid UTF-8, else every byte read as a Latin-1 character.
std::string validOrLatin1(std::string_view bytes);

}  // namespace common::utf8
