#pragma once
// What the ISO 9660 and UDF modules share: the wording of the disc component's faults, the
// directory callback of a walk, and the listing, test and extraction loops over a walk's members.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "disc/error.hpp"
#include "quorvel/budget.hpp"
#include "quorvel/entry.hpp"
#include "quorvel/error.hpp"
#include "quorvel/formats.hpp"
#include "quorvel/output.hpp"
#include "quorvel/progress.hpp"

namespace quorvel::disc_common {

// The component's fault in the user's language, as the engine's error.
Error convert(const disc::Error& error);

// The callback a walk calls before each directory: one tick of the stage with no name, nothing
// done; a stop answers false.
std::function<bool()> on_directory(Progress* progress, std::string_view stage);

// One member of a walk as the loops see it.
struct Row {
    std::string_view name;  // a folder's ends in '/'
    bool is_dir = false;
    bool link = false;
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified;
};

using Rows = std::function<Row(std::size_t)>;
// The reader of a file or link member's content (the member at that index).
using Content = std::function<output::Decoder(std::size_t)>;

Listing list(std::size_t count, const Rows& rows);
Result<Counts> test(Progress& progress, std::size_t count, const Rows& rows,
                    const Content& content);
Result<Counts> extract(OpenArchive& archive, const std::filesystem::path& dest,
                       const ExtractOptions& options, Progress& progress, Budget& budget,
                       std::size_t count, const Rows& rows, const Content& content);

// A link's content: its target text in one piece.
output::Decoder text(std::string_view target);

}  // namespace quorvel::disc_common
