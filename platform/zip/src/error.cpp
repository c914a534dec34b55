#include "zip/error.hpp"

namespace zip {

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
    }
    return text;
}

}  // namespace zip
