#include "os/os.hpp"

#include <cstdlib>

namespace os {

std::filesystem::path temp_dir() {
    const char* t = std::getenv("TMPDIR");
    if (t && *t) return t;
    return "/tmp";
}

}  // namespace os
