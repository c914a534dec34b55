#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace unrar_sys {

// A result code of the RAR library (11..25), or 1000 for a missing volume.
struct UnrarError {
    std::int32_t code = 0;

    // The fixed text of the code ("bad password", ...; "unrar failure" for unknown codes).
    std::string_view text() const;
    // "unrar error {code}: {text}".
    std::string display() const;
};

inline constexpr std::int32_t MISSING_VOLUME_CODE = 1000;

}  // namespace unrar_sys
