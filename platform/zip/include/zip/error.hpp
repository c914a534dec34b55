#pragma once
// Errors of the ZIP reader and writer. The engine maps two of them onto its own password
// alternatives; every other one is shown by its text.
#include <string>
#include <string_view>

namespace zip {

enum class ErrorKind {
    Io,                  // the byte source or sink failed
    InvalidArchive,      // damaged or inconsistent structures
    UnsupportedArchive,  // a method, flag or layout this component does not handle
    InvalidPassword,     // the password does not decrypt
    FileNotFound,        // no member of that name or index
    TooLarge,            // an entry needs ZIP64 where it is not allowed
};

// The exact text of the "unsupported archive" error for an encrypted member read without a
// password; the engine recognises it by this text.
inline constexpr std::string_view PASSWORD_REQUIRED = "Password required to decrypt file";

struct Error {
    ErrorKind kind = ErrorKind::InvalidArchive;
    std::string text;
    int os_error = 0;  // errno of an Io error, 0 otherwise

    static Error io(int os_error, std::string text) { return {ErrorKind::Io, std::move(text), os_error}; }
    static Error invalid(std::string text) { return {ErrorKind::InvalidArchive, std::move(text), 0}; }
    static Error unsupported(std::string text) {
        return {ErrorKind::UnsupportedArchive, std::move(text), 0};
    }
    static Error invalid_password() {
        return {ErrorKind::InvalidPassword, "invalid password for file in archive", 0};
    }
    static Error not_found(std::string text) { return {ErrorKind::FileNotFound, std::move(text), 0}; }

    // The component's own (English) text of this error.
    std::string display() const;
};

}  // namespace zip
