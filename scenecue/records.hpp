// The records scenecue prints: one per successful command, compact JSON on one
// line with keys in the field order below and the solidus left unescaped.
#pragma once

#include <string>
#include <vector>

namespace scenecue {

struct AILabel {
    std::string identifier;
    double confidence = 0;
};

struct AIAnalyzeOutput {
    int version = 1;
    std::vector<AILabel> labels;
    std::vector<std::string> text;
    int faceCount = 0;
};

struct AINeighbor {
    std::string term;
    double weight = 0;
};

struct AIExpandedTerm {
    std::string term;
    std::vector<AINeighbor> variants;
};

struct AIExpandOutput {
    int version = 1;
    std::string query;
    std::vector<AIExpandedTerm> terms;
};

struct AISubjectMatteOutput {
    int version = 1;
    int width = 0;
    int height = 0;
    std::string engine;
};

// JSON text of a record, without the final line feed. Throws
// common::JsonWriteError for a value JSON cannot carry (a non-finite number,
// a string that is not UTF-8).
std::string encodeRecord(const AIAnalyzeOutput& record);
std::string encodeRecord(const AIExpandOutput& record);
std::string encodeRecord(const AISubjectMatteOutput& record);

// Writes the record to file descriptor 1 (the JSON bytes, then a separate
// write of "\n") and returns exit status 0; when it cannot be encoded, writes
// "Could not encode scenecue output: <why>\n" to standard error instead and
// returns 1.
int emit(const AIAnalyzeOutput& record);
int emit(const AIExpandOutput& record);
int emit(const AISubjectMatteOutput& record);

}  // namespace scenecue
