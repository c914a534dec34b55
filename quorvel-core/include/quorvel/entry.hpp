#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel {

// One member of an archive, as every format's lister reports it. A listing holds one per member,
// so the row owns no text: its views point into the storage of the Listing that holds it (or,
// for a row made by hand, into text that outlives it).
// The flags stand last so that a listing of many members wastes no padding on them.
struct ArchiveEntry {
    std::string_view name;  // '/'-separated; a folder's name may end in '/'
    std::uint64_t size = 0;
    std::uint64_t packed = 0;
    std::optional<std::int64_t> modified;  // seconds since 1970
    std::optional<std::uint32_t> crc32;
    std::optional<std::string_view> method;
    bool is_dir = false;
    bool modified_is_local = false;  // a zone-less wall-clock time
    bool encrypted = false;
    // A link, a device or a FIFO: extracted, it becomes a plain file (or a copy of its target),
    // so it cannot be carried over by extracting it.
    bool special = false;
};

// Text kept in large blocks, so that many short texts cost their bytes and nothing more; the
// views it answers stay valid as long as it lives, however many texts follow.
class TextStore {
  public:
    TextStore() = default;
    TextStore(TextStore&&) noexcept = default;
    TextStore& operator=(TextStore&&) noexcept = default;
    TextStore(const TextStore&) = delete;
    TextStore& operator=(const TextStore&) = delete;

    // A lasting copy of `text`.
    std::string_view keep(std::string_view text);
    // Keeps `owner` alive as long as this store: for rows that view a reader's own storage.
    void hold(std::shared_ptr<const void> owner) { owners_.push_back(std::move(owner)); }

  private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t left_ = 0;  // room at the end of the last block
    std::vector<std::shared_ptr<const void>> owners_;
};

// The rows of an archive in its order, with the storage their texts view. It moves but is never
// copied (a copy's rows would view the original's storage).
struct Listing : std::vector<ArchiveEntry> {
    Listing() = default;
    Listing(Listing&&) noexcept = default;
    Listing& operator=(Listing&&) noexcept = default;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    TextStore texts;
};

}  // namespace quorvel
