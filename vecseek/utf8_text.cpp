#include "utf8_text.hpp"

#include "common/utf8.hpp"

namespace vecseek {

// Invalid and empty input look alike to the caller.
std::string stringFromUtf8(std::string bytes) {
    return common::utf8::isValid(bytes) ? std::move(bytes) : std::string();
}

}  // namespace vecseek
