/*
 * Scans the input for local headers, copies each member whose data can be bounded and read into an
 * in-memory archive, then reopens that archive to check it. The position `from` drives the loop: a
 * header that is unusable or refused moves it one byte on, a copied member moves it to that
 * member's `next_offset`. The number of members copied must equal the number the new archive
 * lists.
 */
#include "repair_target.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/stream.hpp"
#include "zip/reader.hpp"
#include "zip/writer.hpp"

namespace fuzz {

namespace {

// The rebuilt archive, held in memory.
class MemorySink final : public io::Sink {
  public:
    io::Result<void> write(std::span<const std::uint8_t> data) override {
        // Grows only when the write passes the end, so a write after a seek back replaces bytes in
        // place and keeps what follows them.
        if (pos_ + data.size() > bytes.size()) bytes.resize(pos_ + data.size());
        std::memcpy(bytes.data() + pos_, data.data(), data.size());
        pos_ += data.size();
        return {};
    }
    io::Result<void> seek(std::uint64_t position) override {
        pos_ = position;
        return {};
    }
    std::uint64_t position() const override { return pos_; }
    io::Result<void> finish() override { return {}; }
    std::vector<std::uint8_t> bytes;

  private:
    std::uint64_t pos_ = 0;
};

}  // namespace

Outcome check_repair(std::span<const std::uint8_t> input) {
    Outcome outcome;
    io::MemorySource source(input);
    io::Reader headers(source, 4096);
    zip::SignatureScan scan(source, 4096);
    MemorySink sink;
    zip::Writer writer = zip::Writer::create(sink);
    std::vector<std::uint8_t> buf(64 * 1024);
    for (std::uint64_t from = 0;;) {
        auto next = scan.next(from);
        if (!next) {
            outcome.error = next.error().display();
            return outcome;
        }
        if (!*next) break;
        // Set before any `continue`, so a candidate dropped below is not found again: one at 100
        // resumes the search at 101.
        from = **next + 1;
        auto entry = zip::read_local_header(headers, **next, true);
        if (!entry) continue;
        outcome.entries++;
        if (entry->cut) continue;
        zip::RawMember raw;
        if (entry->data_end) {
            raw = {entry->member, entry->header_offset, entry->data_offset, *entry->data_end,
                   *entry->data_end};
        } else {
            auto settled = zip::settle_descriptor(
                source, *entry,
                {.password = std::string_view(PASSWORD), .memory_limit = MEMORY_LIMIT});
            if (!settled) continue;
            raw = *settled;
        }
        zip::MemberReader stored = zip::open_stored(source, raw.member, raw.data_offset);
        std::uint64_t read = 0;
        for (;;) {
            auto n = stored.read(buf);
            // A read error is not recorded here; any shortfall it leaves in `read` aborts after
            // the loop.
            if (!n) break;
            if (*n == 0) break;
            read += *n;
        }
        // The stored bytes lie inside the input: all of them read, never more.
        if (read != raw.member.compressed_size) std::abort();
        if (auto copied = writer.copy_raw(source, raw); !copied) {
            // Refused before any of it was written (its extra fields do not fit): left out.
            if (copied.error().kind != zip::ErrorKind::UnsupportedArchive) std::abort();
            continue;
        }
        outcome.files++;
        // Skips the copied data, so a signature stored inside it, as in a zip within a zip, is not
        // taken for another member.
        from = raw.next_offset;
    }
    outcome.listed = true;
    // Finished before `rebuilt` is made over the bytes, since a later write could grow the vector
    // and move its storage.
    if (!writer.finish()) std::abort();
    // What a repair writes reads back: every copied member's local header agrees with its
    // central record.
    io::MemorySource rebuilt(sink.bytes);
    auto archive = zip::Archive::open(rebuilt);
    if (!archive || archive->size() != outcome.files) std::abort();
    for (std::size_t i = 0; i < archive->size(); ++i)
        if (!archive->open_raw(i)) std::abort();
    outcome.done = true;
    return outcome;
}

}  // namespace fuzz
