#pragma once
// The engine's error type. Every fallible engine call returns Result<T>; nothing is thrown.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "quorvel/i18n.hpp"
#include "unrar_sys/unrar_error.hpp"
#include "zip/error.hpp"

namespace quorvel {

// The system's text for an errno value, as every message of the program shows it.
std::string system_text(int code);

struct Error {
    struct Io {
        int code = 0;  // errno, or 0 for an error raised by a byte stream itself
        std::string text;
        bool not_found() const;
    };
    struct Unrecognised {};
    struct Unsupported {
        std::string text;
    };
    struct Zip {
        zip::Error error;
    };
    struct SevenZ {
        std::string text;
    };
    struct Rar {
        unrar_sys::UnrarError error;
    };
    struct PasswordRequired {};
    struct WrongPassword {};
    struct MissingVolume {
        std::filesystem::path path;
    };
    struct Cancelled {};
    struct UnsafePath {
        std::string name;
    };
    struct NoSpace {
        std::uint64_t needed = 0, free = 0;
    };
    struct Bomb {
        std::uint64_t unpacked = 0, packed = 0;
        // Two members whose data overlap in the archive (the same bytes unpacked again and
        // again); empty for a ratio that is too high.
        std::string first{}, second{};
    };
    struct TooLarge {
        std::uint64_t claimed = 0, limit = 0;
    };
    struct DecoderMemory {
        std::uint64_t needed = 0, allowed = 0;
    };
    struct Message {
        std::string text;
    };
    // Standard output refused the data (a closed pipe, a full disk behind a redirection): shown
    // as the system's text alone, since nothing of the archive is at fault.
    struct Output {
        int code = 0;  // errno
        std::string text;
    };

    using Variant = std::variant<Io, Unrecognised, Unsupported, Zip, SevenZ, Rar, PasswordRequired,
                                 WrongPassword, MissingVolume, Cancelled, UnsafePath, NoSpace, Bomb,
                                 TooLarge, DecoderMemory, Message, Output>;
    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    Error(T&& alternative) : value(std::forward<T>(alternative)) {}

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }

    // The display text in the language of i18n::lang().
    std::string fmt() const;
    // The display text in a given language (true = English).
    std::string fmt_in(bool english) const;

    // A ZIP component error: the password texts become their own alternatives.
    static Error from(zip::Error error);
    // An operating-system error from an errno value.
    static Error io(int code);  // with system_text(code)
    // An I/O error raised by a byte stream itself ("cancelled", "a volume ended early").
    static Error io(std::string text, int code = 0);
    // A message from a pair of templates, localised now.
    template <class... Args>
    static Error message(std::string_view en, std::string_view zh, Args&&... args) {
        return Message{i18n::text(en, zh, std::forward<Args>(args)...)};
    }
    // Whether this is the I/O error that a stopped byte stream raises.
    bool is_cancelled_io() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

// The text of a cancelled byte stream.
inline constexpr std::string_view CANCELLED_TEXT = "cancelled";

}  // namespace quorvel
