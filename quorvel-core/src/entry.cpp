#include "quorvel/entry.hpp"

#include <algorithm>
#include <cstring>

namespace quorvel {

namespace {

// Large enough that a block's own cost vanishes, small enough for a listing of a few names.
constexpr std::size_t BLOCK = 64 * 1024;

}  // namespace

std::string_view TextStore::keep(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > BLOCK) {
        // A long text gets a block of its own, before the open one, which stays open.
        auto own = std::make_unique<char[]>(text.size());
        std::memcpy(own.get(), text.data(), text.size());
        const std::string_view kept(own.get(), text.size());
        blocks_.insert(blocks_.empty() ? blocks_.end() : blocks_.end() - 1, std::move(own));
        return kept;
    }
    if (text.size() > left_) {
        blocks_.push_back(std::make_unique<char[]>(BLOCK));
        left_ = BLOCK;
    }
    char* at = blocks_.back().get() + (BLOCK - left_);
    std::memcpy(at, text.data(), text.size());
    left_ -= text.size();
    return {at, text.size()};
}

}  // namespace quorvel
