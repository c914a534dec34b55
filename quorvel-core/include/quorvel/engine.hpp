#pragma once
// The engine's entry points for listing and extracting any archive.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/entry.hpp"
#include "quorvel/error.hpp"
#include "quorvel/progress.hpp"
#include "quorvel/records.hpp"

namespace quorvel {

// What an extraction, creation, update or deletion did.
struct Report {
    std::vector<Skipped> skipped;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

namespace engine {

// The members of an archive of any readable format; blank archives list as empty. What the
// reader read past (an end record that miscounts its members) is added to `warnings`.
Result<Listing> list_with(const std::filesystem::path& archive,
                          const std::optional<std::string>& password,
                          std::vector<Skipped>* warnings = nullptr);

// Extracts the selected members into `dest` (created with its parents), or, by the options'
// destination, sends their data to a stream and leaves `dest` unused.
Result<Report> extract(const std::filesystem::path& archive, const std::filesystem::path& dest,
                       const ExtractOptions& options, Progress& progress);

// The files of the archive at `path` (every volume), as the extraction fills
// ExtractOptions::sources: none when it cannot be opened.
std::vector<io::FileId> archive_files(const std::filesystem::path& path);

// Refuses, before anything is created for it, an extraction whose options take members the
// archive's format cannot decode (a cabinet's Quantum folders, a chained cabinet).
Status check_extractable(const std::filesystem::path& archive, const ExtractOptions& options);

}  // namespace engine
}  // namespace quorvel
