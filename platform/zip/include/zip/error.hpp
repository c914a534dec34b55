#pragma once
// Errors of the ZIP reader and writer. The engine maps two of them onto its own password
// alternatives; every other one is shown by its text.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zip {

enum class ErrorKind {
    Io,                  // the byte source or sink failed, or member data failed while read
    InvalidArchive,      // damaged or inconsistent structures
    UnsupportedArchive,  // a method, flag or layout this component does not handle
    InvalidPassword,     // the password does not decrypt
    FileNotFound,        // no member of that name or index
    TooLarge,            // an entry needs ZIP64 where it is not allowed
    MemoryLimit,         // a decoder would need more memory than the caller allows
};

// The exact text of the "unsupported archive" error for an encrypted member read without a
// password; the engine recognises it by this text.
inline constexpr std::string_view PASSWORD_REQUIRED = "Password required to decrypt file";

// The text of a read failure whose data does not match the member's CRC-32.
inline constexpr std::string_view INVALID_CHECKSUM = "Invalid checksum";

struct Error {
    ErrorKind kind = ErrorKind::InvalidArchive;
    std::string text;
    int os_error = 0;          // errno of an Io error, 0 otherwise
    std::uint64_t needed = 0;  // MemoryLimit: the bytes the decoder asks for
    std::uint64_t limit = 0;   // MemoryLimit: the bytes it was allowed

    static Error io(int os_error, std::string text) {
        return {ErrorKind::Io, std::move(text), os_error};
    }
    static Error invalid(std::string text) {
        return {ErrorKind::InvalidArchive, std::move(text), 0};
    }
    static Error unsupported(std::string text) {
        return {ErrorKind::UnsupportedArchive, std::move(text), 0};
    }
    static Error invalid_password() {
        return {ErrorKind::InvalidPassword, "invalid password for file in archive", 0};
    }
    static Error password_required() { return unsupported(std::string(PASSWORD_REQUIRED)); }
    static Error not_found(std::string text) {
        return {ErrorKind::FileNotFound, std::move(text), 0};
    }
    static Error memory_limit(std::uint64_t needed, std::uint64_t limit);

    // The component's own (English) text of this error.
    std::string display() const;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

}  // namespace zip
