#pragma once
// Which members an extraction's selection takes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::engine {

// No selection takes every member, an empty one none. An entry is an exact member name, or a
// folder name ending in '/' that takes the folder and everything under it. '\' counts as '/' on
// both sides; otherwise the comparison is byte-exact (masks are the command line's business).
bool selected(const std::optional<std::vector<std::string>>& selection, std::string_view name);

}  // namespace quorvel::engine
