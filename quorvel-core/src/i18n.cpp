/*
 * Decides whether messages appear in English or Chinese and remembers the answer for the whole
 * process. The first call of lang() reads the environment through choose(), which falls back on
 * from_locale_tag(), and later calls read only the atomic.
 */
#include "quorvel/i18n.hpp"

#include <cstdlib>

#include "quorvel/utf8.hpp"

namespace quorvel::i18n {

// 0 means undecided, 1 Chinese, 2 English.
std::atomic<std::uint8_t> LANG{0};

bool from_locale_tag(std::string_view value) {
    std::string tag = utf8::ascii_lower(utf8::trim(value));
    for (char& c : tag)
        if (c == '_') c = '-';
    // "zh_CN.UTF-8" becomes "zh-cn.utf-8" and matches by prefix; "zh_TW" matches nothing here, so
    // it gets English.
    const bool chinese = tag == "zh" || tag.starts_with("zh-cn") || tag.starts_with("zh-sg") ||
                         tag.starts_with("zh-hans");
    return !chinese;
}

bool choose(const std::function<std::optional<std::string>(const char*)>& getenv) {
    // A value other than exactly "zh" or "en" falls through to the locale variables.
    if (auto v = getenv("QUORVEL_LANG"); v && utf8::valid(*v)) {
        if (*v == "zh") return false;
        if (*v == "en") return true;
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto v = getenv(name);
        // A blank or invalid variable does not end the search.
        if (!v || !utf8::valid(*v) || utf8::trim(*v).empty()) continue;
        return from_locale_tag(*v);
    }
    return true;
}

bool lang() {
    std::uint8_t stored = LANG.load(std::memory_order_acquire);
    if (stored == 0) {
        const bool english = choose([](const char* name) -> std::optional<std::string> {
            const char* v = std::getenv(name);
            if (!v) return std::nullopt;
            return std::string(v);
        });
        std::uint8_t expected = 0;
        const std::uint8_t want = english ? 2 : 1;
        if (LANG.compare_exchange_strong(expected, want, std::memory_order_acq_rel)) {
            stored = want;
        } else {
            stored = expected;  // another thread chose first; its choice stays
        }
    }
    return stored != 1;
}

}  // namespace quorvel::i18n
