#pragma once
// Errors of the 7z component: a kind and an English text (no prefix: callers frame it).
#include <cstdint>
#include <expected>
#include <string>

namespace sevenz {

enum class ErrorKind {
    InvalidArchive,      // the bytes leave the 7z grammar, or end before it does
    UnsupportedArchive,  // a valid header this component does not follow
    OverBudget,          // a parse gave up at the work it was allowed
    Io,                  // the archive's bytes could not be read
    Damaged,             // a block's data fail to decode or to match their CRC
    MemoryLimit,         // a coder needs more memory than allowed (`needed`, `allowed`)
    PasswordRequired,    // encrypted, and no password was given
    WrongPassword,       // encrypted data that fail to decode under the given password
};

struct Error {
    ErrorKind kind = ErrorKind::InvalidArchive;
    std::string text;
    std::uint64_t needed = 0, allowed = 0;  // for MemoryLimit
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

}  // namespace sevenz
