#include "quorvel/rar_fmt.hpp"

#include <string>

#include "quorvel/utf8.hpp"

namespace quorvel::rar_fmt {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The decimal digits of a number plus one, zero-padded to at least `width`.
std::optional<std::string> increment(std::string_view digits, std::size_t width) {
    std::uint64_t n = 0;
    for (char c : digits) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    if (n == UINT64_MAX) return std::nullopt;
    std::string s = std::to_string(n + 1);
    if (s.size() < width) s.insert(0, width - s.size(), '0');
    return s;
}

}  // namespace

std::optional<std::filesystem::path> next_volume(const std::filesystem::path& path) {
    if (!path.has_filename()) return std::nullopt;
    const std::string name = path.filename().native();
    if (!utf8::valid(name)) return std::nullopt;
    const std::string lower = utf8::ascii_lower(name);
    std::string next;
    if (lower.size() >= 4 && lower.ends_with(".rar")) {
        const std::string_view stem = std::string_view(lower).substr(0, lower.size() - 4);
        const auto part = stem.rfind(".part");
        const std::string_view digits =
            part == std::string_view::npos ? std::string_view() : stem.substr(part + 5);
        bool numbered = !digits.empty();
        for (char c : digits) numbered = numbered && is_digit(c);
        if (numbered) {
            auto n = increment(digits, digits.size());
            if (!n) return std::nullopt;
            next = name.substr(0, part + 5) + *n + name.substr(name.size() - 4);
        } else {
            next = name.substr(0, name.size() - 4) + ".r00";
        }
    } else {
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || name.size() - dot != 4) return std::nullopt;
        const char letter = name[dot + 1];
        const char low = static_cast<char>(letter | 0x20);
        if (!(low >= 'r' && low <= 'z') || !(letter >= 'A' && letter <= 'z') ||
            !is_digit(name[dot + 2]) || !is_digit(name[dot + 3]))
            return std::nullopt;
        int nn = (name[dot + 2] - '0') * 10 + (name[dot + 3] - '0') + 1;
        char out_letter = letter;
        if (nn > 99) {
            nn = 0;
            out_letter = static_cast<char>(letter + 1);
        }
        next = name.substr(0, dot + 1) + out_letter + static_cast<char>('0' + nn / 10) +
               static_cast<char>('0' + nn % 10);
    }
    return path.parent_path() / next;
}

}  // namespace quorvel::rar_fmt
