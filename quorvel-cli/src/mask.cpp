#include "mask.hpp"

#include <string>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "quorvel/utf8.hpp"

namespace tolmo::mask {

namespace {

bool is_ascii(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

constexpr char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The greedy walk with one remembered star, over any sequence of characters; `same` compares a
// mask character with a text character.
template <class Seq, class Same>
bool walk(const Seq& mask, const Seq& text, Same same) {
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t p = 0, t = 0, star = none, mark = 0;
    while (t < text.size()) {
        if (p < mask.size() && mask[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < mask.size() && (mask[p] == '?' || same(mask[p], text[t]))) {
            ++p;
            ++t;
        } else if (star != none) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < mask.size() && mask[p] == '*') ++p;
    return p == mask.size();
}

bool same_ascii(char m, char t) {
    return lower_ascii(m) == lower_ascii(t);
}

// The full Unicode lower-case mapping of a text, as scalar values. Bytes that are not UTF-8 are
// kept apart as lone low surrogates (U+DC80..U+DCFF), which no text holds and case mapping leaves
// alone, so an invalid byte matches only the same byte.
std::u32string fold(std::string_view s) {
    std::u32string out;
    if (is_ascii(s)) {
        out.reserve(s.size());
        for (const char c : s) out.push_back(static_cast<unsigned char>(lower_ascii(c)));
        return out;
    }
    icu::UnicodeString u;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        if (const auto c = quorvel::utf8::next(s, pos)) {
            u.append(static_cast<UChar32>(*c));
        } else {
            for (std::size_t i = start; i < pos; ++i)
                u.append(static_cast<char16_t>(0xDC00 | static_cast<unsigned char>(s[i])));
        }
    }
    u.toLower(icu::Locale::getRoot());
    out.reserve(static_cast<std::size_t>(u.length()));
    for (int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

// Whether the folded name equals the folded mask or lies under it as a folder.
template <class Seq, class Same>
bool names_or_contains(const Seq& mask, const Seq& name, Same same) {
    if (name.size() < mask.size()) return false;
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (!same(mask[i], name[i])) return false;
    return name.size() == mask.size() || name[mask.size()] == '/';
}

}  // namespace

bool matches(std::string_view mask, std::string_view text) {
    if (is_ascii(mask) && is_ascii(text)) return walk(mask, text, same_ascii);
    const std::u32string m = fold(mask), t = fold(text);
    return walk(m, t, [](char32_t a, char32_t b) { return a == b; });
}

bool member_matches(std::string_view mask_text, std::string_view name) {
    std::string mask(mask_text);
    for (char& c : mask)
        if (c == '\\') c = '/';
    while (!mask.empty() && mask.back() == '/') mask.pop_back();
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (mask.empty() || mask == "*" || mask == "*.*") return true;

    if (mask.find_first_of("*?") == std::string::npos) {
        if (is_ascii(mask) && is_ascii(name)) {
            if (names_or_contains(std::string_view(mask), name, same_ascii)) return true;
        } else {
            const std::u32string m = fold(mask), n = fold(name);
            if (names_or_contains(m, n, [](char32_t a, char32_t b) { return a == b; })) return true;
        }
        // A plain name is also looked for as a last name component below.
    }

    if (mask.find('/') != std::string::npos) return matches(mask, name);

    const std::size_t slash = name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (matches(mask, last)) return true;
    // "readme.*" also takes a member "readme" without an extension.
    if (mask.size() > 1 && mask.ends_with(".*"))
        return matches(std::string_view(mask).substr(0, mask.size() - 2), last);
    return false;
}

}  // namespace tolmo::mask
