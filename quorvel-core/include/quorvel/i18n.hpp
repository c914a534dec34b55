#pragma once
// The engine's message language: English or Simplified Chinese, chosen once per process.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvel::i18n {

// 0 = not chosen yet, 1 = Chinese, 2 = English. Written at most once with a non-zero value.
extern std::atomic<std::uint8_t> LANG;

// True for English, false for Chinese. The first call reads the environment; later calls
// answer the stored choice.
bool lang();

// Reads one locale value (LC_ALL, LANG, ...): true = English, false = Chinese.
bool from_locale_tag(std::string_view value);

// The choice that lang() makes, from a variable lookup (nullopt = unset). Pure, for tests.
bool choose(const std::function<std::optional<std::string>(const char*)>& getenv);

// The template of the current language.
inline std::string_view pick(std::string_view en, std::string_view zh) {
    return lang() ? en : zh;
}

// A message built from a pair of templates, in the current language.
template <class... Args>
std::string text(std::string_view en, std::string_view zh, Args&&... args) {
    return fmt::vformat(pick(en, zh), fmt::make_format_args(args...));
}

}  // namespace quorvel::i18n
