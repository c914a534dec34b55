#pragma once
// Records shared by the extractors and their callers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/file_id.hpp"

namespace quorvel {

// Where an extraction sends the members' data.
enum class Destination : std::uint8_t {
    Files,           // files under the destination folder
    Discard,         // decoded and checked, then dropped: a test
    StandardOutput,  // written to standard output back to back, nothing on disk
};

// How an extraction treats the members and the files already at their places.
struct ExtractOptions {
    std::optional<std::string> password;
    // Member names to take: absent = every member, empty = none. A name ending in '/' takes that
    // folder and everything under it; '\' counts as '/'.
    std::optional<std::vector<std::string>> selection;
    // Members by their position in the archive's listing, for a caller that chose many members
    // from it (a name each would cost more than the listing): absent = every position. A member
    // must be taken by both this and `selection`; every extractor and the budget ask both.
    std::optional<std::vector<bool>> positions;
    // 0 = keep an existing file and pass the member over, 1 = replace the file.
    std::uint8_t overwrite_mode = 0;
    // The folder given to the extraction is not used unless this is Files.
    Destination destination = Destination::Files;
    // The archive's own files (every volume), set by the engine's extraction: no member is ever
    // written over one of them, whatever the overwrite mode.
    std::vector<io::FileId> sources;

    bool takes_position(std::size_t position) const {
        return !positions || (position < positions->size() && (*positions)[position]);
    }
};

// What a test, extraction or creation did: files (folders are never counted) and bytes.
struct Counts {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
};

}  // namespace quorvel
