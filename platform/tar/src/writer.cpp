/*
 * Builds a tar stream in buf_, where held_ counts the bytes waiting, and passes it on when the
 * buffer fills. An entry goes out as its header, preceded by a long-name entry when the path needs
 * one, then its data, then zeros up to the block boundary. The caller appends entries one after
 * another and calls finish() last.
 */
#include "tar/writer.hpp"

#include <algorithm>
#include <cstring>

namespace tar {

namespace {

Error from_io(const io::Error& e) {
    return Error::io(e.text, e.code);
}

char type_of(mode_t mode) {
    if (S_ISDIR(mode)) return type::DIRECTORY;
    if (S_ISLNK(mode)) return type::SYMLINK;
    if (S_ISCHR(mode)) return type::CHAR_DEVICE;
    if (S_ISBLK(mode)) return type::BLOCK_DEVICE;
    if (S_ISFIFO(mode)) return type::FIFO;
    return type::REGULAR;
}

}  // namespace

void fill_from(Header& header, const struct stat& status) {
    header.set_number(field::MODE, status.st_mode);
    header.set_number(field::UID, status.st_uid);
    header.set_number(field::GID, status.st_gid);
    // Only regular files carry data here, so a folder's own st_size is dropped; otherwise a reader
    // would take the headers that follow for its contents.
    header.set_number(field::SIZE, S_ISREG(status.st_mode) ? status.st_size : 0);
    header.set_number(field::MTIME, status.st_mtime);
    header.bytes[field::TYPE.at] = static_cast<std::uint8_t>(type_of(status.st_mode));
}

Result<void> Writer::flush() {
    if (held_ == 0) return {};
    if (auto r = out_.write(std::span(buf_).first(held_)); !r) return fail(from_io(r.error()));
    held_ = 0;
    return {};
}

Result<void> Writer::write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        if (held_ == buf_.size()) {
            if (auto r = flush(); !r) return r;
        }
        const std::size_t n = std::min(data.size(), buf_.size() - held_);
        std::memcpy(buf_.data() + held_, data.data(), n);
        held_ += n;
        data = data.subspan(n);
    }
    return {};
}

Result<void> Writer::pad(std::uint64_t size) {
    static constexpr std::uint8_t zeros[BLOCK] = {};
    // The outer remainder turns a full block into none: with 512-byte blocks, a size of 1000 gives
    // 24 and 1024 gives 0.
    const std::size_t n = (BLOCK - size % BLOCK) % BLOCK;
    return write({zeros, n});
}

Result<void> Writer::put_header(Header& header, std::string_view path) {
    // GNU tar's rule: a name that fills the field goes into a long-name entry before it.
    if (path.size() >= field::NAME.width) {
        Header entry = gnu_header();
        entry.set_text(field::NAME, "././@LongLink");
        entry.set_number(field::MODE, 0);
        // The extra byte is the NUL written after the path; the size, the data and the padding
        // must all count it.
        entry.set_number(field::SIZE, static_cast<std::int64_t>(path.size() + 1));
        entry.bytes[field::TYPE.at] = static_cast<std::uint8_t>(type::GNU_LONG_NAME);
        entry.set_checksum();
        if (auto r = write(entry.bytes); !r) return r;
        if (auto r = write({reinterpret_cast<const std::uint8_t*>(path.data()), path.size()}); !r)
            return r;
        static constexpr std::uint8_t nul[1] = {0};
        if (auto r = write(nul); !r) return r;
        if (auto r = pad(path.size() + 1); !r) return r;
    }
    header.set_text(field::NAME, path);
    // The checksum covers the whole header, so it is set after the last field change.
    header.set_checksum();
    return write(header.bytes);
}

Result<void> Writer::append(Header header, std::string_view path) {
    return put_header(header, path);
}

Result<Appended> Writer::append(Header header, std::string_view path, io::Source& data) {
    const auto declared = header.number(field::SIZE);
    // Checked before the header goes out, so a bad size leaves nothing of this entry in the
    // stream.
    if (!declared || *declared < 0) return fail(Error::damaged("invalid tar size field"));
    const auto size = static_cast<std::uint64_t>(*declared);
    if (auto r = put_header(header, path); !r) return fail(r.error());
    Appended done;
    // Exactly `size` bytes, whatever the source holds now: later headers stay in place.
    while (done.copied < size) {
        if (held_ == buf_.size()) {
            if (auto r = flush(); !r) return fail(r.error());
        }
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(buf_.size() - held_, size - done.copied));
        // Reads straight into the free part of the buffer, which saves a copy. After a short read
        // the next round continues from done.copied.
        auto n = data.read_at(done.copied, std::span(buf_).subspan(held_, want));
        if (!n) return fail(from_io(n.error()));
        if (*n == 0) break;
        held_ += *n;
        done.copied += *n;
    }
    if (done.copied < size) {
        done.warning = std::string(path) + ": the file ended after " + std::to_string(done.copied) +
                       " of its " + std::to_string(size) +
                       " bytes; the rest is stored as zero bytes";
        // For a declared 1000 bytes of which 600 arrived, this adds 400 zeros, and pad(size) then
        // adds 24 as for a whole file.
        for (std::uint64_t left = size - done.copied; left > 0;) {
            if (held_ == buf_.size()) {
                if (auto r = flush(); !r) return fail(r.error());
            }
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, buf_.size() - held_));
            std::fill_n(buf_.begin() + static_cast<std::ptrdiff_t>(held_), n, 0);
            held_ += n;
            left -= n;
        }
    }
    if (auto r = pad(size); !r) return fail(r.error());
    return done;
}

Result<void> Writer::finish() {
    static constexpr std::uint8_t zeros[2 * BLOCK] = {};
    // Two zero blocks mark the end of a tar archive; the flush then sends the bytes still held.
    if (auto r = write(zeros); !r) return r;
    return flush();
}

}  // namespace tar
