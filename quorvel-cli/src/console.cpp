/*
 * Replaces characters that could disturb a terminal and writes text to the standard streams. One
 * scan does the replacing, and the other text helpers are built on it. The two writers pass on
 * exactly what they are given, so callers clean names first.
 */
#include "console.hpp"

#include <cstdio>

#include "quorvel/utf8.hpp"

namespace tolmo::console {

namespace {

// Characters that move the cursor, end a line or reorder what follows.
bool hidden(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    return c == 0x061C                       // Arabic letter mark
           || c == 0x200E || c == 0x200F     // left-to-right and right-to-left marks
           || (c >= 0x2028 && c <= 0x202E)   // line and paragraph separators, embeddings
           || (c >= 0x2066 && c <= 0x2069);  // isolates
}

}  // namespace

void clean_into(std::string& out, std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A run of printable ASCII, the usual name, goes in at once.
        std::size_t end = pos;
        while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x20 &&
               static_cast<unsigned char>(text[end]) < 0x7F)
            ++end;
        if (end > pos) {
            out.append(text.substr(pos, end - pos));
            pos = end;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[pos]);
        // The run above stopped here, so an ASCII byte is now a control or DEL: "a\nb" comes out
        // as "a?b".
        if (byte < 0x80) {
            out += hidden(byte) ? '?' : static_cast<char>(byte);
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        // The loop relies on next() moving pos forward, for malformed bytes too; start keeps where
        // the sequence began.
        const auto c = quorvel::utf8::next(text, pos);
        if (!c) {
            out += "\xEF\xBF\xBD";
        } else if (hidden(*c)) {
            // One mark per character, not per byte: the three bytes of U+202E give a single '?'.
            out += '?';
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
}

std::string clean(std::string_view text) {
    std::string out;
    // Only a first guess, as one malformed byte can grow into the three bytes of U+FFFD.
    out.reserve(text.size());
    clean_into(out, text);
    return out;
}

void name_into(std::string& out, std::string_view name) {
    // Text already in out keeps its slashes; only the part appended here is changed.
    const std::size_t from = out.size();
    clean_into(out, name);
    for (std::size_t i = from; i < out.size(); ++i)
        if (out[i] == '/') out[i] = '\\';
}

std::string path(const std::filesystem::path& p) {
    return clean(quorvel::utf8::path_text(p));
}

void out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void err(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace tolmo::console
