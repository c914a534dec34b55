#pragma once
// The one way every extractor writes a member: selection, safe joining, the overwrite decision,
// folders created without following links, the data written to a temporary sibling in 256 KiB
// pieces with progress ticks and renamed over the target only when complete, then marking.
// The extraction's destination may instead be a stream (ExtractOptions::destination): the data
// is decoded in the same pieces and checked, then dropped (a test) or written to standard output
// (print), with no path joined and nothing created on disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quorvel/error.hpp"
#include "quorvel/progress.hpp"
#include "quorvel/records.hpp"
#include "quorvel/select.hpp"

namespace quorvel::output {

// A member's decoded data: fills the buffer's front with the next bytes and answers their count,
// 0 at the end. Its errors are returned unchanged, so each format maps its own damage.
using Decoder = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;

// A member's decoded data from a decoder that writes into a callback rather than being asked
// (a library that runs a whole member in one call): calls `put` with each next piece, of any size,
// and returns when the data end. When `put` fails the decoder stops, and put's error is the
// member's; the decoder's own errors are mapped as a Decoder's are.
using Put = std::function<Status(std::span<const std::uint8_t>)>;
using Pusher = std::function<Status(const Put&)>;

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
    // budget admitted member by member); with an empty path for a stream.
    std::function<Status(const std::filesystem::path&)> before_write;
    // Called instead of before_write when the member's file was just created where nothing was
    // (so nothing is replaced and no look-up is needed), before any data is written; a failure
    // removes the file again. Without it a member with before_write always takes the long way.
    std::function<Status()> before_new;
    // Called with each piece's size before the piece is written (a budget admitted piece by
    // piece, for data whose size nobody declared).
    std::function<Status(std::size_t)> admit_piece;
    // The decoder's errors already name the member, in full: they are passed on unchanged.
    bool errors_named = false;
};

// Folders below a destination, reached one name at a time with openat and O_NOFOLLOW from the
// destination (which is opened following links: the user chose it), so that a link planted
// inside the destination cannot carry anything outside it. The folder walked to last stays open:
// members of one folder mostly follow each other, and a member below it walks on from there.
// Every write into a destination goes through one of these, the command line's moves included.
// A walk that creates folders also removes, once per folder that was already there, the partial
// files a killed run left in it (never those of a live one).
class Walk {
  public:
    explicit Walk(std::filesystem::path dest) : dest_(std::move(dest)) {}
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk();

    const std::filesystem::path& dest() const { return dest_; }
    // The open folder `dirs` below the destination (none: the destination itself), the missing
    // ones created (mode 0777 before the file-creation mask) when `create` is set; the
    // descriptor stays valid until the next call. Failures name `member`; a link on the way is
    // refused naming the path that is the link; a missing folder without `create` is an I/O
    // error with ENOENT.
    Result<int> folder(std::span<const std::string> dirs, std::string_view member,
                       bool create = true);
    // Closes the folder kept open (the next call walks from the destination again).
    void forget();
    // The path of `dirs` below the destination, and the same as text for a message.
    std::filesystem::path path(std::span<const std::string> dirs) const;
    std::string shown(std::span<const std::string> dirs) const;

  private:
    void sweep_once(int fd, std::span<const std::string> dirs);

    std::filesystem::path dest_;
    int fd_ = -1;
    std::vector<std::string> dirs_;
    std::unordered_set<std::string> swept_;  // the folders below dest_ already swept or made
};

// A failure to write `path` for `member`, as a file error naming both.
Error write_error(std::string_view member, const std::string& path, int code);
// The refusal to write `member` over `path`, a file of the archive it comes from.
Error onto_archive(std::string_view member, const std::filesystem::path& path);
// The refusal to write through the link at `path`.
Error link_refused(std::string_view member, const std::string& path);

// The state of one extraction shared by its members.
struct Extraction {
    Extraction(std::filesystem::path dest, const ExtractOptions& options, Progress& progress,
               std::uint64_t total, Marker mark = {})
        : dest(std::move(dest)),
          options(options),
          progress(progress),
          total(total),
          mark(std::move(mark)),
          walk(this->dest) {}

    std::filesystem::path dest;
    const ExtractOptions& options;
    Progress& progress;
    std::uint64_t total;     // the progress total of the operation
    std::uint64_t done = 0;  // bytes so far; an extractor that reads past members adds them here
    Counts counts;           // files written and their bytes
    Marker mark;             // empty = nothing to mark
    std::vector<std::uint8_t> buffer;  // the one copy buffer, reused for every member
    Walk walk;                         // the folders below `dest`
    std::vector<std::string> parts;    // the member's name components, storage reused

    // options.selection prepared for many members; prepared again when the selection is replaced.
    const engine::Selector& selector();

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
    Folder,       // the folder exists now (a stream: nothing done)
    Kept,         // an existing file stays (overwrite mode 0): nothing written, nothing counted
    Written,      // the file is in place, marked and counted (a stream: its data went, counted)
};

// Writes one member. Not selected or kept members leave the decoder unread, so a format that must
// read past their data does that itself. On any failure no partial file is left and the file
// that was at the target before stays as it was; a stop answers Error::Cancelled. A test ticks
// "正在测试" after each piece only; standard output that refuses the data answers Error::Output.
Result<Outcome> member(Extraction& run, const Member& member, const Decoder& decode,
                       const Steps& steps = {});
// The same for data that its decoder pushes.
Result<Outcome> member_pushed(Extraction& run, const Member& member, const Pusher& push,
                              const Steps& steps = {});

// The closing tick ("解压完成", no name); a stop answers Error::Cancelled.
Status finish(Extraction& run);

}  // namespace quorvel::output
