#pragma once
// Temporary names that carry their owner's process id, so that what a killed run left behind can
// be told apart from what a running one is still writing, and removed by a later run.
#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::debris {

// The kinds of temporary names, each "<prefix><pid><tail>".
enum class Kind : unsigned char {
    Part,     // ".tolmo-part-<pid>-<n>": a member's data before it is renamed into place
    Staging,  // ".tolmo-<pid>": the staging folder of e and x -or, inside the destination
    Print,  // "tolmo-print-<pid>": the print scratch folder of earlier versions (temporary folder)
    Sibling,  // "<archive name>.<pid>[-<n>].quorvel-new": a new archive before it is published
    Update,   // "quorvel-update-<pid>-<n>": the scratch folder of a rebuild (temporary folder)
};

// The name of this process's temporary of a kind; `archive` is the archive's file name for a
// Sibling, `n` the counter of a Part or an Update, or the attempt of a Sibling (0 = none for a
// Sibling).
std::string name(Kind kind, std::string_view archive = {}, unsigned long n = 0);

// The owner's process id when `entry` is a temporary name of the kind (for a Sibling, of that
// archive name), else none.
std::optional<long> owner(Kind kind, std::string_view entry, std::string_view archive = {});

// Removes, from the open folder `dir`, the temporaries of the kind whose owner no longer runs and
// which belong to this user. Never follows a link, never touches a live owner's entries; folders
// (Staging, Print, Update) go with everything in them. Failures are ignored: debris is not an
// error.
void sweep(int dir, Kind kind, std::string_view archive = {});
// The same in the temporary folder, where the print folders of older runs lie.
void sweep_temporary_folder(Kind kind);

}  // namespace quorvel::debris
