/*
 * Turns a numeric unrar error code into readable text: a fixed phrase on its own, or that phrase
 * prefixed with the number.
 */
#include "unrar_sys/unrar_error.hpp"

namespace unrar_sys {

// The view points at string literals, so it stays valid after the error object is gone.
std::string_view UnrarError::text() const {
    switch (code) {
        case 11:
            return "out of memory";
        case 12:
            return "bad data";
        case 13:
            return "bad archive";
        case 14:
            return "unknown format";
        case 15:
            return "cannot open file";
        case 16:
            return "cannot create file";
        case 17:
            return "cannot close file";
        case 18:
            return "cannot read file";
        case 19:
            return "cannot write file";
        case 20:
            return "buffer too small";
        case 21:
            return "unknown error";
        case 22:
            return "password required";
        case 23:
            return "reference error";
        case 24:
            return "bad password";
        case 25:
            return "dictionary too large";
        // Must differ from the literal cases above, or the switch won't compile.
        case MISSING_VOLUME_CODE:
            return "next volume missing";
        // Unlisted codes land here, so the text is never empty.
        default:
            return "unrar failure";
    }
}

std::string UnrarError::display() const {
    // Code 12 gives "unrar error 12: bad data"; an unlisted code still shows its number.
    return "unrar error " + std::to_string(code) + ": " + std::string(text());
}

}  // namespace unrar_sys
