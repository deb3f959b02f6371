// The form of a sentence that goes to the SigLIP tokenizer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vecseek {

// Lower case (locale-independent), user-perceived characters that contain an
// ASCII punctuation character dropped whole, runs of white space collapsed to
// one blank, white space and line breaks trimmed at both ends. UTF-8 in and out;
// invalid UTF-8 sequences are read as U+FFFD.
std::string canonicalizeSiglipText(const std::string& text);

// Only the first 63 token ids of a query are used, and a token covers at
// most 16 characters, so the first few kilobytes of any sentence a person
// writes decide them. Canonicalising and tokenising costs a few hundred
// times the text's length in memory, so a longer query is cut to this many
// bytes first.
inline constexpr std::size_t kQueryBytesKept = 16384;

// The part of `query` that is canonicalised and tokenised: all of it up to
// kQueryBytesKept bytes; else its start, cut at the last ASCII white space
// within that many bytes (words before white space are tokenised alone, so
// their ids are those of the whole query), or at a character boundary when
// there is no white space.
std::string_view tokenizedPart(std::string_view query);

}  // namespace vecseek
