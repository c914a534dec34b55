// Preloaded into tolmo by the prompt tests: a terminal whose settings cannot be changed.
// TOLMO_SHIM_TCSETATTR=fail makes every change fail; =ignore reports success and changes
// nothing (as a change that only partly took).
#include <termios.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int tcsetattr(int, int, const struct termios*) {
    const char* mode = std::getenv("TOLMO_SHIM_TCSETATTR");
    if (mode != nullptr && std::strcmp(mode, "ignore") == 0) return 0;
    errno = EIO;
    return -1;
}
