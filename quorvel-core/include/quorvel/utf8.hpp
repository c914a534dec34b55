#pragma once
// UTF-8 helpers shared by the engine and the command line.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::utf8 {

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool valid(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// The path's bytes as lossy UTF-8 text.
std::string path_text(const std::filesystem::path& path);

// Decodes one scalar value at `pos`, advancing it; nullopt for an ill-formed sequence (pos then
// advances past the maximal invalid prefix, at least one byte).
std::optional<char32_t> next(std::string_view bytes, std::size_t& pos);

// Decodes well-formed text into scalar values (ill-formed sequences become U+FFFD).
std::u32string decode(std::string_view bytes);
void append(std::string& out, char32_t c);
std::string encode(std::u32string_view chars);

// Unicode White_Space.
bool is_space(char32_t c);
// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

// ASCII lower-casing; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace quorvel::utf8
