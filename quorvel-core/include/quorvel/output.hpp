#pragma once
// The one way every extractor writes a member: selection, safe joining, the overwrite decision,
// folders created without following links, the data written to a temporary sibling in 256 KiB
// pieces with progress ticks and renamed over the target only when complete, then marking.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorvel/error.hpp"
#include "quorvel/progress.hpp"
#include "quorvel/records.hpp"
#include "quorvel/select.hpp"

namespace quorvel::output {

// A member's decoded data: fills the buffer's front with the next bytes and answers their count,
// 0 at the end. Its errors are returned unchanged, so each format maps its own damage.
using Decoder = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;

// Marks a completed file (the archive's quarantine value); a failure ends the extraction and the
// file stays.
using Marker = std::function<Status(const std::filesystem::path&)>;

struct Member {
    std::string_view name;  // as stored in the archive
    bool is_dir = false;
    // The unpacked size the archive declares. It is the entry size of the progress, and data
    // beyond it is refused as damage (the budget was checked against it). None = not declared.
    std::optional<std::uint64_t> size;
};

// Where a format's own order differs from the common one.
struct Steps {
    // Tick before the name is joined, folders included (otherwise only files are ticked, after
    // the name has been joined).
    bool tick_first = false;
    // Called with the chosen path after the overwrite decision, before anything is created (a
    // budget admitted member by member).
    std::function<Status(const std::filesystem::path&)> before_write;
    // Called with each piece's size before the piece is written (a budget admitted piece by
    // piece, for data whose size nobody declared).
    std::function<Status(std::size_t)> admit_piece;
};

// The state of one extraction shared by its members.
struct Extraction {
    Extraction(std::filesystem::path dest, const ExtractOptions& options, Progress& progress,
               std::uint64_t total, Marker mark = {})
        : dest(std::move(dest)),
          options(options),
          progress(progress),
          total(total),
          mark(std::move(mark)) {}

    std::filesystem::path dest;
    const ExtractOptions& options;
    Progress& progress;
    std::uint64_t total;     // the progress total of the operation
    std::uint64_t done = 0;  // bytes so far; an extractor that reads past members adds them here
    Counts counts;           // files written and their bytes
    Marker mark;             // empty = nothing to mark
    std::vector<std::uint8_t> buffer;  // the one copy buffer, reused for every member

    // options.selection prepared for many members; prepared again when the selection is replaced.
    const engine::Selector& selector();

    // The folder the last member went to, kept open: members of one folder mostly follow each
    // other, and walking down to it for each of them costs two calls per level.
    class Folder {
      public:
        Folder() = default;
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;
        ~Folder();
        void set(int fd, std::span<const std::string> dirs);
        int find(std::span<const std::string> dirs) const;  // -1 unless it is this folder

      private:
        int fd_ = -1;
        std::vector<std::string> dirs_;
    };
    Folder folder;

  private:
    struct Prepared {
        engine::Selector selector{std::nullopt};
        bool taken = false;  // some selection, as opposed to none
        const std::string* data = nullptr;
        std::size_t size = 0;
        bool ready = false;
    };
    Prepared prepared_;
};

enum class Outcome : std::uint8_t {
    NotSelected,  // the selection does not take it: nothing done
    Folder,       // the folder exists now
    Kept,         // an existing file stays (overwrite mode 0): nothing written, nothing counted
    Written,      // the file is in place, marked and counted
};

// Writes one member. Not selected or kept members leave the decoder unread, so a format that must
// read past their data does that itself. On any failure no partial file is left and the file
// that was at the target before stays as it was; a stop answers Error::Cancelled.
Result<Outcome> member(Extraction& run, const Member& member, const Decoder& decode,
                       const Steps& steps = {});

// The closing tick ("解压完成", no name); a stop answers Error::Cancelled.
Status finish(Extraction& run);

}  // namespace quorvel::output
