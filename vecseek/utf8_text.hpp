#pragma once

#include <string>

namespace vecseek {

// The bytes read as UTF-8; bytes that are not valid UTF-8 give the empty string.
std::string stringFromUtf8(std::string bytes);

}  // namespace vecseek
