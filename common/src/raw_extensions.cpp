/*
 * Holds the set of raw picture extensions, in lower case and without a dot, which is the form a
 * lookup needs; it is built on the first call and then shared.
 */
#include "common/raw_extensions.hpp"

namespace common {

const std::set<std::string>& rawExtensions() {
    static const std::set<std::string> extensions = {"3fr", "arw", "bay", "cap", "cr2", "cr3", "crw", "dcr", "dng",
                                                     "eip", "erf", "fff", "gpr", "iiq", "k25", "kdc", "mdc", "mef",
                                                     "mos", "mrw", "nef", "nrw", "orf", "pef", "ptx", "raf", "raw",
                                                     "rwl", "rw2", "sr2", "srf", "srw", "x3f"};
    return extensions;
}

}  // namespace common
