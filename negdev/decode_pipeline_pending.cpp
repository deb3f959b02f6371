// Placeholder until the RAW decode pipeline lands; removed with it.
#include "decode_request.hpp"
#include "errors.hpp"

namespace negdev {

void decodeRaw(const DecodeRequest&) {
    throw NegdevError::unsupported("RAW decoding is not available in this build.");
}

}  // namespace negdev
