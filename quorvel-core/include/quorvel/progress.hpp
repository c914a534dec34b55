#pragma once
// Progress of one long operation: ticks to the caller's callback, which may answer stop, and the
// list of inputs left out.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/stream.hpp"
#include "quorvel/error.hpp"

namespace quorvel {

// The stage labels passed with every tick; the same texts in both message languages.
namespace stage {
inline constexpr std::string_view COMPRESSING = "压缩中";
inline constexpr std::string_view COMPRESSED = "压缩完成";
inline constexpr std::string_view EXTRACTING = "解压中";
inline constexpr std::string_view EXTRACTED = "解压完成";
inline constexpr std::string_view TESTING = "正在测试";
inline constexpr std::string_view TESTED = "测试完成";
inline constexpr std::string_view COPYING = "复制原有内容";
inline constexpr std::string_view ADDED = "添加完成";
inline constexpr std::string_view REPAIRING = "正在修复";
inline constexpr std::string_view REPAIRED = "修复完成";
inline constexpr std::string_view SKIPPING = "跳过";
}  // namespace stage

// What the callback sees; the texts are valid only during the call.
struct ProgressEvent {
    std::string_view stage;
    std::string_view name;  // empty for the closing tick of an operation
    std::uint64_t done = 0;
    std::uint64_t total = 0;  // 0 = no size given
    std::uint64_t entry_done = 0;
    std::uint64_t entry_total = 0;  // 0 = no size given
};

// An input or member left out, with the display text of the reason.
struct Skipped {
    std::string name;
    std::string reason;
    // The input's own path when an input to archive was left out (empty otherwise): the name is
    // lossy text, and a caller that deletes what was archived must match the exact path.
    std::filesystem::path source{};
    friend bool operator==(const Skipped&, const Skipped&) = default;
};

// An input file as a writer read it: the file it opened, the bytes it took, and the modification
// time when it was opened. A caller that deletes the sources deletes only a file that is still
// exactly this: one that changed afterwards holds data that is not in the archive.
struct SourceRead {
    std::filesystem::path source;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_sec = 0;
    std::int64_t modified_nsec = 0;
    friend bool operator==(const SourceRead&, const SourceRead&) = default;
};

struct Progress {
    // Answers true to go on, false to stop.
    using Callback = std::function<bool(const ProgressEvent&)>;

    Progress() = default;
    explicit Progress(Callback cb) : callback(std::move(cb)) {}

    // The size of the member about to be ticked; set just before its first tick, so that two
    // members of one name still count as two entries.
    std::optional<std::uint64_t> pending_size;
    std::vector<Skipped> skipped;
    std::vector<SourceRead> read;  // the input files written into the archive, as read
    // Whether writers fill `read`: only a caller that deletes the sources afterwards needs it.
    bool keep_reads = true;
    std::string last_name;
    Callback callback;  // empty = always go on
    std::uint64_t entry_start = 0;
    std::uint64_t entry_total = 0;

    // Reports the operation's bytes done and total; false = the caller must stop with
    // Error::Cancelled.
    bool tick(std::string_view stage, std::string_view name, std::uint64_t done,
              std::uint64_t total);
    // Records an input that was left out; the operation goes on.
    void skip(std::string name, const Error& error);
    // The same for an input path, kept exactly beside its text.
    void skip_input(const std::filesystem::path& source, const Error& error);
};

// A source file read by a writer: every read ticks "压缩中", and a stop turns the read into the
// I/O error "cancelled" (only I/O errors travel through a byte source). The owner asks
// cancelled() (or resolve()) afterwards to report Error::Cancelled instead of whatever error the
// component built from it.
class Watched final : public io::Source {
  public:
    // Reads `inner`, which must outlive the reader.
    Watched(Progress& progress, std::string_view name, std::uint64_t base, std::uint64_t total,
            io::Source& inner);
    // Reads a source it owns.
    Watched(Progress& progress, std::string_view name, std::uint64_t base, std::uint64_t total,
            std::unique_ptr<io::Source> inner);

    io::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
    std::uint64_t size() const override { return inner_->size(); }

    std::uint64_t done() const { return done_; }
    bool cancelled() const { return cancelled_; }
    // The error to report for a failure that came back from reading this source.
    Error resolve(Error error) const;

  private:
    Progress& progress_;
    std::string_view name_;
    std::uint64_t base_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    std::unique_ptr<io::Source> owned_;
    io::Source* inner_;
    bool cancelled_ = false;
};

}  // namespace quorvel
