#pragma once
// Errors of the tar reader and writer: a kind and an English text, which callers show as it is.
#include <expected>
#include <string>

namespace tar {

enum class ErrorKind {
    Io,        // the byte stream or sink failed (`code` holds its errno value, or 0)
    Damaged,   // a header, an extension record or a sparse map is malformed or cut short
    TooLarge,  // a declared length or count is past what the reader will hold in memory
};

struct Error {
    ErrorKind kind = ErrorKind::Damaged;
    std::string text;
    int code = 0;

    static Error io(std::string text, int code = 0) {
        return {ErrorKind::Io, std::move(text), code};
    }
    static Error damaged(std::string text) { return {ErrorKind::Damaged, std::move(text), 0}; }
    static Error too_large(std::string text) { return {ErrorKind::TooLarge, std::move(text), 0}; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

}  // namespace tar
