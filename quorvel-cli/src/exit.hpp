#pragma once
// The command line's failure record and the fixed table of exit codes.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quorvel/error.hpp"

namespace tolmo::exit {

inline constexpr std::int32_t SUCCESS = 0;
inline constexpr std::int32_t WARNING = 1;
inline constexpr std::int32_t FATAL = 2;
inline constexpr std::int32_t CRC_ERROR = 3;
inline constexpr std::int32_t WRITE_ERROR = 5;
inline constexpr std::int32_t OPEN_ERROR = 6;
inline constexpr std::int32_t USER_ERROR = 7;
inline constexpr std::int32_t CREATE_ERROR = 9;
inline constexpr std::int32_t NO_FILES = 10;
inline constexpr std::int32_t BAD_PASSWORD = 11;
inline constexpr std::int32_t USER_BREAK = 255;

// The name of an exit code for the JSON envelopes ("error" for codes outside the table).
std::string_view name(std::int32_t code);

struct Failure {
    std::string message;
    std::int32_t code = 0;

    static Failure make(std::string message, std::int32_t code) {
        return {std::move(message), code};
    }
    // An engine error: its display text, and its code or the caller's default.
    static Failure engine(const quorvel::Error& error, std::int32_t default_code);
};

template <class T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(std::string message, std::int32_t code) {
    return std::unexpected<Failure>(Failure{std::move(message), code});
}
inline std::unexpected<Failure> fail(Failure f) {
    return std::unexpected<Failure>(std::move(f));
}

}  // namespace tolmo::exit
