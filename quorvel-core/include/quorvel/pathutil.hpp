#pragma once
// Member names made into paths under a destination, and source files opened for the writers.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "io/stream.hpp"
#include "quorvel/error.hpp"

namespace quorvel::pathutil {

// The components of a member name below the destination: '\' read as '/', empty and "."
// components dropped, NUL bytes made '_'. An absolute name, a drive prefix ("C:") or any ".."
// component is Error::UnsafePath with the name as stored. No components = the destination itself.
Result<std::vector<std::string>> components(std::string_view name);
// The same into `parts`, whose storage is reused from one name to the next.
Status components_into(std::string_view name, std::vector<std::string>& parts);
// The components joined with '/' ("" for the destination itself), with no path made.
Result<std::string> joined_components(std::string_view name);

// The member name joined under `dest`. Purely textual: links on disk are not examined here (the
// member output walks the components itself without following links).
Result<std::filesystem::path> safe_join(const std::filesystem::path& dest, std::string_view name);

// Refuses, before any work, a name whose path under `dest` would be longer than the system's
// path limit (PATH_MAX): no file system holds it, and thousands of folders would be made for
// nothing. Names the member; cost linear in the name's length.
Status fits(const std::filesystem::path& dest, std::string_view name);

// The member name cut short for a message when it is long (a deep name can be 64 KB).
std::string shown_name(std::string_view name);

// Whether the folder a path would lie in is missing (links followed), remembered per folder: a
// target whose folder is not there names nothing, so checking thousands of members about to be
// extracted into a fresh destination costs one call per folder, not one per member. Only valid
// while nothing is created below the folders asked about.
class FolderProbe {
  public:
    bool folder_missing(const std::filesystem::path& target);
    bool folder_missing(std::string_view target);  // a '/'-separated path as text

  private:
    std::unordered_map<std::string, bool> missing_;
};

// A source file opened read-only; a failure is an I/O error "Cannot read {path}: {reason}".
Result<std::unique_ptr<io::FileSource>> open_source(const std::filesystem::path& path,
                                                    struct stat* status = nullptr);
// The same for `name` within the open folder `folder` (or AT_FDCWD); `path` is the whole path
// that the message names.
Result<std::unique_ptr<io::FileSource>> open_source_at(int folder, const char* name,
                                                       const std::filesystem::path& path,
                                                       struct stat* status = nullptr);

}  // namespace quorvel::pathutil
