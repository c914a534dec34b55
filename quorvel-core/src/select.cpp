/*
 * Decides which archive members a list of chosen names takes. The constructor sorts the list into
 * exact names and folder entries, and takes() looks a member up in both, with backslashes turned
 * into slashes on either side.
 */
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

Selector::Selector(const std::optional<std::vector<std::string>>& selection) {
    if (!selection) return;
    // A list that is present but empty still clears all_, so it takes nothing.
    all_ = false;
    for (const std::string& raw : *selection) {
        std::string entry = slashed(raw);
        if (!entry.empty() && entry.back() == '/') folders_.insert(entry);
        exact_.insert(std::move(entry));
    }
}

bool Selector::takes(std::string_view name) const {
    if (all_) return true;
    const std::string member = slashed(name);
    if (exact_.contains(member)) return true;
    if (folders_.empty()) return false;
    // The folder itself, however many slashes end its name.
    std::string folder = member;
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    // Exactly one slash is put back, so both "docs" and "docs//" match a chosen "docs/".
    folder += '/';
    if (folders_.contains(folder)) return true;
    // Anything below a chosen folder: every prefix that ends in a slash.
    for (std::size_t slash = member.find('/'); slash != std::string::npos;
         slash = member.find('/', slash + 1))
        if (folders_.contains(member.substr(0, slash + 1))) return true;
    return false;
}

bool selected(const std::optional<std::vector<std::string>>& selection, std::string_view name) {
    return Selector(selection).takes(name);
}

}  // namespace quorvel::engine
