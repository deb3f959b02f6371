// The form of a sentence that goes to the SigLIP tokenizer.
#pragma once

#include <string>

namespace vecseek {

// Lower case (locale-independent), user-perceived characters that contain an
// ASCII punctuation character dropped whole, runs of white space collapsed to
// one blank, white space and line breaks trimmed at both ends. UTF-8 in and out;
// invalid UTF-8 sequences are read as U+FFFD.
std::string canonicalizeSiglipText(const std::string& text);

}  // namespace vecseek
