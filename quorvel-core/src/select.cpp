#include "quorvel/select.hpp"

#include <algorithm>

namespace quorvel::engine {

namespace {

std::string slashed(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

}  // namespace

bool selected(const std::optional<std::vector<std::string>>& selection, std::string_view name) {
    if (!selection) return true;
    if (selection->empty()) return false;
    const std::string member = slashed(name);
    std::string folder = member;
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    folder += '/';
    return std::any_of(selection->begin(), selection->end(), [&](const std::string& raw) {
        const std::string entry = slashed(raw);
        if (entry == member) return true;
        if (entry.empty() || entry.back() != '/') return false;
        return entry == folder || member.starts_with(entry);
    });
}

}  // namespace quorvel::engine
