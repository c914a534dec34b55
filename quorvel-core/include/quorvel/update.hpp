#pragma once
// Changing an existing archive: adding or replacing files, deleting members, and telling in
// advance why an archive cannot be changed. The new archive is written to a temporary sibling
// that takes the old one's place by a rename only once it is complete, so a failure, an
// interrupt or a kill leaves the old archive exactly as it was.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/create.hpp"
#include "quorvel/engine.hpp"
#include "quorvel/error.hpp"
#include "quorvel/format.hpp"
#include "quorvel/progress.hpp"

namespace quorvel {

// How the changed archive is written.
struct UpdateOptions {
    std::optional<std::string> password;  // encrypts the new members (ZIP), or the archive (7z)
    std::uint8_t level = 5;
};

namespace update {

// Why the archive cannot be changed, in the message language; none when it can.
std::optional<std::string> cannot_update(const std::filesystem::path& archive);

// Adds the inputs, replacing the members of their names. A blank archive is written fresh.
Result<Report> update_entries(const std::filesystem::path& archive,
                              const std::vector<CreateInput>& inputs, const UpdateOptions& options,
                              Progress& progress);

// Removes the members that `names` doom (is_doomed). Files and bytes are those of the doomed
// members that are not folders; a blank archive is left as it is.
Result<Report> delete_members(const std::filesystem::path& archive,
                              const std::vector<std::string>& names, const UpdateOptions& options,
                              Progress& progress);

// Whether deleting `names` removes `member`: a name equal to it, or a folder name it lies under
// (trailing '/' ignored on both sides; no wildcards, no case folding).
bool is_doomed(const std::vector<std::string>& names, std::string_view member);

// The kind an archive of the format is written again as when it is rebuilt: a self-extracting
// 7z stays one, a compressed stream holding a tar becomes that compressed tar. Unsupported with
// the cannot_update text for any other format.
Result<CreateKind> rebuild_kind(const std::filesystem::path& archive, Format format);

// Rebuilds a 7z or tar archive into `tmp` as `kind` with the inputs added, each replacing the
// member of its name: the archive is extracted into a scratch folder, checked to have come out
// as listed (or refused), changed there and written anew with every member's stored time. An
// input that cannot be opened is skipped (progress.skipped); the counts are the files copied in.
Result<Counts> rebuild_entries(const std::filesystem::path& archive,
                               const std::filesystem::path& tmp,
                               const std::vector<CreateInput>& inputs, CreateKind kind,
                               const UpdateOptions& options, Progress& progress);

// The same without the doomed members (a folder with everything in it); an archive left empty
// is refused.
Status rebuild_without(const std::filesystem::path& archive, const std::filesystem::path& tmp,
                       std::span<const ArchiveEntry> doomed, CreateKind kind,
                       const UpdateOptions& options, Progress& progress);

// A fresh name for a rebuild's scratch folder in the temporary folder, carrying this process's
// id (so that a later run can sweep what a killed one left) and the time.
std::filesystem::path scratch_dir();

}  // namespace update
}  // namespace quorvel
