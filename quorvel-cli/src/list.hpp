#pragma once
// The three listing styles and the JSON rows of a listing.
#include <cstdint>
#include <string>
#include <string_view>

#include "json.hpp"
#include "quorvel/entry.hpp"

namespace tolmo::listing {

inline constexpr std::string_view HEADER =
    " Attributes      Size     Packed Ratio   Date       Time   Checksum  Name";
inline constexpr std::string_view RULE =
    " ----------  ---------  --------- -----  ---------- -----  --------  ----";

// The space a member saves, in percent: (size - packed) * 100 / size, 0 when packed exceeds
// size or size is 0.
std::uint64_t saved_percent(std::uint64_t size, std::uint64_t packed);

// The packed share of a listing's totals: packed * 100 / size (0 when size is 0), as digits;
// it can pass 100 and exceed 64 bits.
std::string packed_share(std::uint64_t packed, std::uint64_t size);

// Counts and sums over the chosen members; the sums saturate rather than wrap.
struct Totals {
    std::uint64_t files = 0;
    std::uint64_t folders = 0;
    std::uint64_t size = 0;
    std::uint64_t packed = 0;
    void add(const quorvel::ArchiveEntry& e);
};

// Appends one row of the l table, the totals line, or one lt block (each with its line end).
void row(std::string& out, const quorvel::ArchiveEntry& e);
void totals(std::string& out, const Totals& t);
void technical(std::string& out, const quorvel::ArchiveEntry& e);
// Appends one lb line: the name as stored, trailing '/' kept.
void bare(std::string& out, const quorvel::ArchiveEntry& e);

// The JSON object of one member row.
json::Value entry_json(const quorvel::ArchiveEntry& e);

}  // namespace tolmo::listing
