#pragma once

#include <string>
#include <string_view>

namespace vecseek {

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// The bytes read as UTF-8; bytes that are not valid UTF-8 give the empty string.
std::string stringFromUtf8(std::string bytes);

}  // namespace vecseek
