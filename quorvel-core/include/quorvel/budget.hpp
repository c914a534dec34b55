#pragma once
// The extraction budget: room on the destination for what an archive claims to unpack, and a
// refusal of decompression bombs, checked before anything is written.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "quorvel/error.hpp"
#include "quorvel/limits.hpp"
#include "quorvel/records.hpp"

namespace quorvel {

namespace budget {

// One member as the budget sees it.
struct Item {
    std::string_view name;   // as stored in the archive
    std::uint64_t size = 0;  // the unpacked size the archive declares
    bool is_dir = false;
};

// What an extraction of some members will write, computed before any of them is written.
struct Claim {
    std::uint64_t claim = 0;   // bytes to be written
    std::uint64_t credit = 0;  // bytes that files about to be replaced free again
    std::uint64_t total = 0;   // the unpacked sizes of the selected files: the progress total
    friend bool operator==(const Claim&, const Claim&) = default;
};

// The members one at a time, in the archive's order: the item at a position below the count;
// its name need only last until the next call.
using Items = std::function<Item(std::size_t)>;

// The claim and credit over the members that the selection (and options.positions) takes (folders
// never count): a target that exists as a regular file (links followed) claims nothing when it is
// to be kept, and when it is to be replaced claims the member's size with min(size, its length) as
// credit; any other target, a refused name included, claims the member's size, and so does
// every member sent to a stream (nothing on disk is looked at). Sums saturate.
Claim claim(const std::filesystem::path& dest, const ExtractOptions& options,
            std::span<const Item> members);
Claim claim(const std::filesystem::path& dest, const ExtractOptions& options, std::size_t count,
            const Items& members);

// The credit of writing `size` bytes over `target`: min(size, its length) when it exists as a
// regular file (links followed), else 0. For extractors that admit member by member.
std::uint64_t credit(const std::filesystem::path& target, std::uint64_t size);

}  // namespace budget

struct Budget {
    limits::Limits limits;
    std::optional<std::uint64_t> free;    // free bytes of the destination; none = not checked
    std::optional<std::uint64_t> packed;  // the archive with all its volumes; none = unknown
    std::uint64_t claimed = 0;            // running total, saturating
    std::uint64_t credit = 0;             // running total, saturating

    // The budget of one extraction into `dest`, from the process-wide limits. Never fails.
    static Budget for_extraction(const std::filesystem::path& dest,
                                 std::optional<std::uint64_t> packed);

    // Adds to the running totals, then judges them: Error::TooLarge, Error::NoSpace or
    // Error::Bomb, in that order. Depends on nothing but the fields, so it can be judged as a
    // table.
    Status admit(std::uint64_t claim, std::uint64_t credit);

    // The one claim every extractor makes before writing: budget::claim over the members, then
    // admit. Answers the claim so that its total can serve as the progress total.
    Result<budget::Claim> admit_members(const std::filesystem::path& dest,
                                        const ExtractOptions& options,
                                        std::span<const budget::Item> members);
    // The same over members handed one at a time, so that no list of them need be made.
    Result<budget::Claim> admit_members(const std::filesystem::path& dest,
                                        const ExtractOptions& options, std::size_t count,
                                        const budget::Items& members);
};

}  // namespace quorvel
