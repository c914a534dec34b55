#pragma once
#include <cstdint>
#include <string>

namespace quorvel::limits {

// A byte count for messages: "1023 B", "1.0 KB", "100 KB", ... up to PB.
std::string size_text(std::uint64_t n);

}  // namespace quorvel::limits
