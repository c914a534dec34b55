/*
 * Converts UTF-8 texts and paths to wide strings of one code point per unit and back, and runs the
 * RAR library's calls one at a time. Each archive call builds its wide strings, takes the lock,
 * calls the shim and turns a nonzero code into an UnrarError. The name of a missing volume stays
 * in the shim for each thread, so it has to be fetched on the same thread before another archive
 * is opened there.
 */
#include "unrar_sys/bridge.hpp"

#include <cwchar>

namespace unrar_sys {

// The caller's callbacks run while this is held, and it is not recursive: a callback that calls
// list, extract, test_all or set_dictionary_limit would lock up.
std::mutex UNRAR;

namespace {

Status result(std::uint32_t code) {
    if (code == 0) return {};
    return std::unexpected(UnrarError{static_cast<std::int32_t>(code)});
}

}  // namespace

std::vector<wchar_t> encode_wide_str(std::string_view s) {
    std::vector<wchar_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the sequence. A continuation byte, or one from F8 up,
        // gives 0 and is rejected.
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        std::uint32_t cp = c;
        bool good = len != 0 && i + len <= s.size();
        if (good && len > 1) {
            // Keeps the payload bits of the lead byte. For C3 A9 the mask is 1F, leaving 3, and 3
            // << 6 | 29 hex gives E9.
            cp = c & (0x7F >> len);
            for (std::size_t k = 1; k < len && good; ++k) {
                const auto t = static_cast<unsigned char>(s[i + k]);
                good = (t & 0xC0) == 0x80;
                cp = cp << 6 | (t & 0x3F);
            }
            // Overlong forms, surrogates and values past U+10FFFF are no text.
            const std::uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
            good = good && cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp < 0xE000);
        }
        if (!good) {
            out.push_back(static_cast<wchar_t>(0xFFFD));
            // Moves on by one byte only, so a good character right after a broken sequence is
            // still read.
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return out;
}

std::vector<wchar_t> encode_wide_path(const std::filesystem::path& path) {
    return encode_wide_str(path.native());
}

std::vector<wchar_t> wide(std::string_view text) {
    auto out = encode_wide_str(text);
    out.push_back(0);
    return out;
}

std::vector<wchar_t> wide(const std::filesystem::path& path) {
    // The explicit view selects the text overload; a std::string converts equally well to a view
    // and to a path, so the call would be ambiguous.
    return wide(std::string_view(path.native()));
}

std::string decode_wide_slice(std::span<const wchar_t> units) {
    std::string out;
    for (wchar_t w : units) {
        auto cp = static_cast<std::uint32_t>(w);
        // A negative wchar_t becomes a huge value in the cast above and is caught here too.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::string decode_wide(const wchar_t* units) {
    if (!units) return {};
    return decode_wide_slice({units, std::wcslen(units)});
}

Status list(const std::filesystem::path& archive, UnrarEntryFn entry, UnrarPasswordFn password,
            void* context) {
    const auto name = wide(archive);
    std::scoped_lock lock(UNRAR);
    return result(qvl_unrar_list(name.data(), entry, password, context));
}

Status extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
               UnrarWantFn want, UnrarProgressFn progress, UnrarPasswordFn password,
               void* context) {
    const auto name = wide(archive);
    const auto dest = wide(destination);
    std::scoped_lock lock(UNRAR);
    return result(qvl_unrar_extract(name.data(), dest.data(), want, progress, password, context));
}

Status test_all(const std::filesystem::path& archive, UnrarProgressFn progress,
                UnrarPasswordFn password, void* context) {
    const auto name = wide(archive);
    std::scoped_lock lock(UNRAR);
    return result(qvl_unrar_test_all(name.data(), progress, password, context));
}

std::optional<std::string> missing_volume() {
    // One unit is kept for the terminator, so a name longer than 2047 units arrives cut.
    std::vector<wchar_t> buf(2048, 0);
    const std::int32_t n = qvl_unrar_missing_volume(buf.data(), 2048);
    if (n < 1) return std::nullopt;
    return decode_wide_slice({buf.data(), static_cast<std::size_t>(n)});
}

void set_dictionary_limit(std::uint64_t bytes) {
    // Waits for a running call, so the limit cannot change in the middle of one.
    std::scoped_lock lock(UNRAR);
    qvl_unrar_set_dictionary_limit(bytes);
}

}  // namespace unrar_sys
