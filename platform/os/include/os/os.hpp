#pragma once
// The calls that differ between macOS and Linux, one small function each.
#include <filesystem>

namespace os {

// The temporary folder: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

}  // namespace os
