/*
 * Pairs the memory-limit error, which keeps its two numbers, with the text shown for an error: the
 * kind picks a fixed prefix, or none where the stored text stands by itself.
 */
#include "zip/error.hpp"

namespace zip {

Error Error::memory_limit(std::uint64_t needed, std::uint64_t limit) {
    Error e{ErrorKind::MemoryLimit,
            "needs " + std::to_string(needed) +
                " bytes of decoder memory, more than the limit of " + std::to_string(limit),
            0};
    // Kept as numbers too, so a caller can compare them without parsing the text.
    e.needed = needed;
    e.limit = limit;
    return e;
}

std::string Error::display() const {
    switch (kind) {
        case ErrorKind::Io:
            return text;
        case ErrorKind::InvalidArchive:
            return "invalid Zip archive: " + text;
        case ErrorKind::UnsupportedArchive:
            return "unsupported Zip archive: " + text;
        case ErrorKind::InvalidPassword:
            return text;
        case ErrorKind::FileNotFound:
            return "specified file not found in archive: " + text;
        case ErrorKind::TooLarge:
            return "entry too large: " + text;
        case ErrorKind::MemoryLimit:
            return text;
    }
    // Reached only when `kind` holds none of the values listed above.
    return text;
}

}  // namespace zip
