#pragma once
// Errors of the 7z component: a kind and an English text (no prefix: callers frame it).
#include <expected>
#include <string>

namespace sevenz {

enum class ErrorKind {
    InvalidArchive,      // the bytes leave the 7z grammar, or end before it does
    UnsupportedArchive,  // a valid header this component does not follow
    OverBudget,          // a parse gave up at the work it was allowed
};

struct Error {
    ErrorKind kind = ErrorKind::InvalidArchive;
    std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

}  // namespace sevenz
