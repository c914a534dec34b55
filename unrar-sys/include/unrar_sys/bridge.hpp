#pragma once
// The bridge to the RAR library: texts and paths to and from the shim's wide strings, and every
// library call made one at a time behind one process-wide lock.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "unrar_sys/shim.hpp"
#include "unrar_sys/unrar_error.hpp"

namespace unrar_sys {

// Held for the whole of every list, extract and test call into the library.
extern std::mutex UNRAR;

using Status = std::expected<void, UnrarError>;

Status list(const std::filesystem::path& archive, UnrarEntryFn entry, UnrarPasswordFn password,
            void* context);
Status extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
               UnrarWantFn want, UnrarProgressFn progress, UnrarPasswordFn password, void* context);
Status test_all(const std::filesystem::path& archive, UnrarProgressFn progress,
                UnrarPasswordFn password, void* context);
// The volume the last call on this thread could not find; call it right after that call.
std::optional<std::string> missing_volume();
// The largest dictionary the library decodes (a larger one fails with code 25).
void set_dictionary_limit(std::uint64_t bytes);

// A text or a path as a NUL-terminated wide string (a path's bytes read as UTF-8, invalid
// sequences replaced by U+FFFD).
std::vector<wchar_t> wide(std::string_view text);
std::vector<wchar_t> wide(const std::filesystem::path& path);
// Code points without a terminator.
std::vector<wchar_t> encode_wide_str(std::string_view text);
std::vector<wchar_t> encode_wide_path(const std::filesystem::path& path);
// Units as UTF-8; a unit that is no Unicode scalar value becomes U+FFFD.
std::string decode_wide_slice(std::span<const wchar_t> units);
// A NUL-terminated wide string as UTF-8 (empty for null).
std::string decode_wide(const wchar_t* units);

}  // namespace unrar_sys
