#pragma once
// Marking an extracted file with its archive's quarantine value.
#include <filesystem>
#include <functional>
#include <optional>

#include "quorvel/error.hpp"
#include "quorvel/motw.hpp"

namespace quorvel::engine {

// Copies the origin onto a completed file; no origin -> nothing to do. A file that is not there
// (or not a regular file) or that cannot be marked -> Error::Message: an unmarked download must
// not pass silently.
Status mark(const std::optional<motw::Origin>& origin, const std::filesystem::path& path);

// `mark` for every completed file of an extraction, as the member output takes it; none without
// an origin, so that an unmarked extraction makes no path per member. `origin` must outlive it.
std::function<Status(const std::filesystem::path&)> marker(
    const std::optional<motw::Origin>& origin);

}  // namespace quorvel::engine
