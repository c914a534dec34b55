#pragma once
// The C-ABI shim compiled with the RAR library: it drives the library's open / read header /
// process / close cycle and turns its messages into plain function-and-context callbacks.
// Strings are NUL-terminated arrays of wide characters, one code point per unit.
#include <cstdint>

static_assert(sizeof(wchar_t) == 4, "one code point per wide unit");

extern "C" {

struct UnrarEntry {
    const wchar_t* name;  // valid during the callback only
    std::uint64_t unpacked_size;
    std::uint64_t packed_size;  // summed over the parts of a split member
    std::uint32_t crc;          // of the last part, for a split member
    std::uint32_t flags;        // 0x04 encrypted, 0x20 folder (0x01 and 0x02 cleared)
    std::uint32_t method;       // 0x30 stored, 0x31-0x35 methods 1-5
    std::uint32_t unpack_version;
    std::uint32_t dos_time;
    std::uint32_t mtime_low;  // FILETIME, 0 when the header has none
    std::uint32_t mtime_high;
};

using UnrarWantFn = std::int32_t (*)(const wchar_t* name, std::int32_t is_folder, wchar_t* out,
                                     std::uint32_t capacity, void* context);
using UnrarProgressFn = std::int32_t (*)(const wchar_t* name, std::uint64_t done,
                                         std::uint64_t total, void* context);
using UnrarPasswordFn = std::int32_t (*)(wchar_t* buffer, std::uint32_t capacity, void* context);
using UnrarEntryFn = void (*)(const UnrarEntry* entry, void* context);

inline constexpr std::uint32_t QVL_MISSING_VOLUME = 1000;

std::uint32_t qvl_unrar_list(const wchar_t* archive, UnrarEntryFn entry, UnrarPasswordFn password,
                             void* context);
std::uint32_t qvl_unrar_extract(const wchar_t* archive, const wchar_t* destination,
                                UnrarWantFn want, UnrarProgressFn progress,
                                UnrarPasswordFn password, void* context);
std::uint32_t qvl_unrar_test_all(const wchar_t* archive, UnrarProgressFn progress,
                                 UnrarPasswordFn password, void* context);
std::int32_t qvl_unrar_missing_volume(wchar_t* buffer, std::int32_t capacity);
// The library's largest dictionary decoded without asking (bytes).
void qvl_unrar_set_dictionary_limit(std::uint64_t bytes);
int qvl_rar_callback(unsigned message, long user_data, long p1, long p2);
}
