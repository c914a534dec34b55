#pragma once
// Microsoft cabinets: listing, testing and extracting single cabinets through libmspack. Names
// inside a cabinet need not be unique while the library finds a file by its name, so the library
// reads the cabinet with every stored name replaced by a placeholder of the same length that is.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cab/cabinet.hpp"
#include "cab/layout.hpp"
#include "quorvel/budget.hpp"
#include "quorvel/entry.hpp"
#include "quorvel/error.hpp"
#include "quorvel/formats.hpp"
#include "quorvel/progress.hpp"
#include "quorvel/records.hpp"

namespace quorvel::cab_fmt {

// A cabinet as the library parsed it through the overlay of placeholders.
struct Opened {
    std::unique_ptr<cab::Overlay> overlay;  // what the library reads
    std::vector<std::uint16_t> folder_types;
    std::vector<cab::RawFile> files;
    std::unordered_map<std::string, std::string> names;  // placeholder -> member name
    cab::Cabinet cabinet;
};

struct Member {
    std::optional<std::int64_t> modified;  // the DOS time read as UTC
    std::string key;                       // the placeholder the library knows it by
    std::string name;                      // '/'-separated
    std::string method;
    std::uint32_t size = 0;
    bool quantum = false;
};

// The placeholder of the k-th name of `length` bytes: k in base 62, padded with '0' to the
// length; none when k does not fit.
std::optional<std::string> placeholder(std::uint64_t k, std::size_t length);

// The cabinet that starts at the source's beginning; the source must outlive the answer.
Result<Opened> open(io::Source& archive);
// The same, refusing a cabinet of a chained set.
Result<Opened> open_checked(io::Source& archive);

// Folder by folder, in each folder in the order of the file table.
std::vector<Member> members(const Opened& opened);

// The row entry points of the format. A cabinet of a chained set is listed, never decoded.
Result<Listing> list(OpenArchive& archive, const std::optional<std::string>& password,
                     std::vector<Skipped>* warnings);
// Refuses a selection that takes a member of a Quantum folder.
Status check_extractable(OpenArchive& archive, const ExtractOptions& options);
Result<Counts> test(OpenArchive& archive, const std::optional<std::string>& password,
                    Progress& progress);
Result<Counts> extract(OpenArchive& archive, const std::filesystem::path& dest,
                       const ExtractOptions& options, Progress& progress, Budget& budget);

}  // namespace quorvel::cab_fmt
