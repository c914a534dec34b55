#pragma once
// Which members an extraction's selection takes.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorvel::engine {

// No selection takes every member, an empty one none. An entry is an exact member name, or a
// folder name ending in '/' that takes the folder and everything under it. '\' counts as '/' on
// both sides; otherwise the comparison is byte-exact (masks are the command line's business).
bool selected(const std::optional<std::vector<std::string>>& selection, std::string_view name);

// The same judgement, prepared once for many members: a selection of every file of a large
// archive would otherwise cost a pass over the whole selection per member.
class Selector {
  public:
    explicit Selector(const std::optional<std::vector<std::string>>& selection);
    bool takes(std::string_view name) const;

  private:
    bool all_ = true;
    std::unordered_set<std::string> exact_;
    std::unordered_set<std::string> folders_;  // each ends in '/'
};

}  // namespace quorvel::engine
