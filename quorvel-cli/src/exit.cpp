/*
 * Gives exit codes their names and turns engine errors into a message with an exit code.
 */
#include "exit.hpp"

namespace tolmo::exit {

std::string_view name(std::int32_t code) {
    switch (code) {
        case SUCCESS:
            return "success";
        case WARNING:
            return "warning";
        case FATAL:
            return "fatal";
        case CRC_ERROR:
            return "crc_error";
        case WRITE_ERROR:
            return "write_error";
        case OPEN_ERROR:
            return "open_error";
        case USER_ERROR:
            return "user_error";
        case CREATE_ERROR:
            return "create_error";
        case NO_FILES:
            return "no_files";
        case BAD_PASSWORD:
            return "bad_password";
        case USER_BREAK:
            return "user_break";
        default:
            return "error";
    }
}

// The caller's default stands unless the kind of error settles the code. With CRC_ERROR as
// default, an Io error for a file not found becomes OPEN_ERROR, while any other Io error stays
// CRC_ERROR.
Failure Failure::engine(const quorvel::Error& error, std::int32_t default_code) {
    using E = quorvel::Error;
    std::string message = error.fmt();
    std::int32_t code = default_code;
    if (const auto* io = error.get<E::Io>()) {
        if (io->not_found()) code = OPEN_ERROR;
    } else if (error.is<E::Unrecognised>() || error.is<E::MissingVolume>()) {
        code = OPEN_ERROR;
    } else if (error.is<E::Unsupported>()) {
        code = FATAL;
    } else if (error.is<E::PasswordRequired>()) {
        // The hint is added only when no password was given; a wrong one gets the same code with
        // the plain message.
        message += "; give the password with -p<password>";
        code = BAD_PASSWORD;
    } else if (error.is<E::WrongPassword>()) {
        code = BAD_PASSWORD;
    } else if (error.is<E::Cancelled>()) {
        code = USER_BREAK;
    } else if (error.is<E::Output>()) {
        code = WRITE_ERROR;
    }
    return {std::move(message), code};
}

}  // namespace tolmo::exit
