// The ZIP writer: what it writes must read back in the peer archivers and in our reader, with
// ZIP64 where sizes and offsets need it, AES for files, raw copies, appends and discarded entries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codecs/codec.hpp"
#include "data.hpp"
#include "harness.hpp"
#include "io/stream.hpp"
#include "zip/reader.hpp"
#include "zip/writer.hpp"
#include "zip_peers.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using zip::Compression;

constexpr std::uint64_t GiB = 1ull << 30;

// Equal sizes and seeds are expected to give equal bytes: the AES test uses one seed for two
// members so that their plain data match.
Bytes noise(std::size_t n, std::uint64_t seed) {
    return th::noise<Bytes>(n, seed);
}

Bytes text_data(std::size_t n, std::uint64_t seed) {
    return th::text<Bytes>(n, seed);
}

Bytes file_bytes(const fs::path& p) {
    std::string s = th::read_file(p);
    return Bytes(s.begin(), s.end());
}

// Parent folders are made first, so a member name such as "dir/zip64.txt" can be used directly as
// a path under an expected tree.
void write_bytes(const fs::path& p, const Bytes& b) {
    fs::create_directories(p.parent_path());
    th::write_file(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Creates the file or empties an existing one. An ASSERT cannot be used in a function that returns
// a value, so a failed open is recorded with EXPECT and gives null; callers assert on the pointer
// before they use it.
std::unique_ptr<io::FileSink> new_sink(const fs::path& p) {
    auto s = io::FileSink::open(p, O_CREAT | O_TRUNC);
    EXPECT_TRUE(s) << p;
    return s ? std::move(*s) : nullptr;
}

// Zeros without end, or up to a count: a source that yields more than anyone declared.
class Zeros final : public codecs::Stream {
  public:
    explicit Zeros(std::uint64_t count) : left_(count) {}
    codecs::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        // The minimum is taken in 64 bits and narrowed afterwards, because the count may exceed 4
        // GiB while the result never exceeds the buffer. Once the count is used up, the read
        // returns 0, which marks the end of the stream.
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
        std::memset(out.data(), 0, n);
        left_ -= n;
        return n;
    }

  private:
    std::uint64_t left_;
};

// Yields `good` bytes of data, then fails as a damaged disk would.
class Failing final : public codecs::Stream {
  public:
    explicit Failing(Bytes good) : good_(std::move(good)) {}
    codecs::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        // The error comes on the read after the last good byte, so the consumer first receives all
        // the good data. With a non-empty buffer this stream never returns 0, and so never looks
        // like one that ended normally.
        if (at_ == good_.size())
            return codecs::fail(codecs::Error{codecs::ErrorKind::Io, "Input/output error", EIO, 0});
        std::size_t n = std::min(out.size(), good_.size() - at_);
        std::memcpy(out.data(), good_.data() + at_, n);
        at_ += n;
        return n;
    }

  private:
    Bytes good_;
    std::size_t at_ = 0;
};

// Keeps nothing but its position and the furthest byte written, and what is written from
// `keep_from` on (nothing by default).
class NullSink final : public io::Sink {
  public:
    // With the default no write can end past the limit, so the tail stays empty and gigabytes can
    // pass through without using memory. With 0 the tail is the whole output.
    explicit NullSink(std::uint64_t keep_from = UINT64_MAX) : from_(keep_from) {}
    io::Result<void> write(std::span<const std::uint8_t> data) override {
        const std::uint64_t stop = pos_ + data.size();
        if (stop > from_) {
            // Drops the part of a write that lies before the kept range. With from_ = 100, pos_ =
            // 90 and 30 bytes of data, stop is 120 and skip is 10, so the last 20 bytes go to the
            // start of the tail.
            const std::uint64_t skip = pos_ < from_ ? from_ - pos_ : 0;
            // The tail grows but never shrinks. After a seek back, a write replaces bytes in
            // place, since its index is the position less from_, and what was kept beyond it
            // stays.
            if (tail.size() < stop - from_) tail.resize(stop - from_);
            std::memcpy(tail.data() + (pos_ + skip - from_), data.data() + skip,
                        data.size() - skip);
        }
        pos_ = stop;
        // A high-water mark: seeking back to complete a header lowers pos_ but not this, so tests
        // can tell whether anything was ever written and how far the output reached.
        end = std::max(end, pos_);
        return {};
    }
    io::Result<void> seek(std::uint64_t position) override {
        pos_ = position;
        return {};
    }
    std::uint64_t position() const override { return pos_; }
    io::Result<void> finish() override { return {}; }
    std::uint64_t end = 0;
    Bytes tail;

  private:
    std::uint64_t from_;
    std::uint64_t pos_ = 0;
};

// A file sink that leaves holes for pieces of zeros, so that archives of several GiB take
// almost no disk space.
class SparseSink final : public io::Sink {
  public:
    explicit SparseSink(const fs::path& p)
        : fd_(::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644)) {}
    ~SparseSink() override { ::close(fd_); }
    io::Result<void> write(std::span<const std::uint8_t> data) override {
        static const Bytes zeros(io::PIECE);
        // The upper bound must be tested before the memcmp, which would otherwise read past the
        // zero buffer. Zero runs shorter than 4096 bytes are written out. Skipping a write relies
        // on the range being unwritten so far: the file is emptied on open, and gaps in it read as
        // zeros.
        bool hole = data.size() >= 4096 && data.size() <= zeros.size() &&
                    std::memcmp(data.data(), zeros.data(), data.size()) == 0;
        // pwrite takes its offset from pos_, so skipped pieces need no seek on the descriptor: the
        // next real write lands beyond the gap. A short write counts as a failure.
        if (!hole && ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(pos_)) !=
                         static_cast<ssize_t>(data.size()))
            return io::fail_errno(errno);
        pos_ += data.size();
        end_ = std::max(end_, pos_);
        return {};
    }
    io::Result<void> seek(std::uint64_t position) override {
        pos_ = position;
        return {};
    }
    std::uint64_t position() const override { return pos_; }
    io::Result<void> finish() override {
        // A hole at the very end has no write after it to extend the file, so the length is set
        // here to the furthest position reached.
        if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) return io::fail_errno(errno);
        return {};
    }

  private:
    int fd_;
    std::uint64_t pos_ = 0, end_ = 0;
};

// The archive reads its members through the source, so the two travel together. Members are
// destroyed in reverse order, which ends the archive first, and the source sits on the heap, so
// its address holds when an Opened is moved.
struct Opened {
    std::unique_ptr<io::FileSource> source;
    std::optional<zip::Archive> archive;
};

// On failure the test is marked as failed and the returned archive is empty. Callers must
// therefore assert on `archive` before they dereference it.
Opened open_archive(const fs::path& p) {
    Opened o;
    auto s = io::FileSource::open(p);
    if (!s) {
        ADD_FAILURE() << p << ": " << s.error().text;
        return o;
    }
    o.source = std::move(*s);
    auto a = zip::Archive::open(*o.source);
    if (!a) {
        ADD_FAILURE() << p << ": " << a.error().display();
        return o;
    }
    o.archive.emplace(std::move(*a));
    return o;
}

// Reads piece by piece until a read gives 0 and collects the whole member in memory. An error at
// open or in the middle is passed on and the bytes gathered so far are dropped, so a test never
// mistakes part of a member for all of it.
zip::Result<Bytes> read_member(zip::Archive& a, std::size_t i, const zip::ReadOptions& o = {}) {
    auto r = a.open(i, o);
    if (!r) return std::unexpected(r.error());
    Bytes out, buf(io::PIECE);
    for (;;) {
        auto n = r->read(buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

// The extra-field ids of a member's local header.
std::vector<std::uint16_t> local_extra_ids(const Bytes& file, std::uint64_t at) {
    auto le16 = [&](std::size_t p) {
        return static_cast<std::uint16_t>(file[p] | file[p + 1] << 8);
    };
    std::vector<std::uint16_t> ids;
    // `at` must be the offset of a local header inside `file`. The name and extra lengths are
    // 16-bit values at offsets 26 and 28 of the 30-byte fixed part; the extra fields follow the
    // name. For a 15-byte name in a header at 0, they begin at 45.
    std::size_t name = le16(at + 26), extra = le16(at + 28);
    std::size_t p = at + 30 + name, end = p + extra;
    // Each field is a 2-byte id, a 2-byte data length and the data. The test for 4 remaining bytes
    // stops the walk before an incomplete field head.
    while (p + 4 <= end) {
        ids.push_back(le16(p));
        p += 4 + le16(p + 2);
    }
    return ids;
}

// This searches the raw bytes and does not follow the directory, which is how it finds a header
// that no directory record points to. The same four bytes inside packed data would count as well.
std::size_t count_local_signatures(const Bytes& file) {
    static constexpr std::uint8_t sig[] = {'P', 'K', 3, 4};
    std::size_t n = 0;
    for (auto it = file.begin();
         (it = std::search(it, file.end(), std::begin(sig), std::end(sig))) != file.end(); ++it)
        n++;
    return n;
}

zip::EntryOptions opts(Compression method, int level = 6, bool zip64 = false) {
    zip::EntryOptions o;
    o.method = method;
    o.level = level;
    o.zip64 = zip64;
    // The second is odd on purpose. DOS times count in steps of two seconds, so members carrying
    // this time read back as 13:37:58.
    o.time = zip::dos_time(1709213879);  // 2024-02-29 13:37:59 UTC
    return o;
}

struct FileCase {
    std::string name;
    Bytes data;
    Compression method;
    int level;
    bool zip64;
};

}  // namespace

TEST(ZipWriter, DosTimes) {
    struct Case {
        std::int64_t unix_seconds;
        std::uint16_t date, time;
    };
    // A DOS date packs the years since 1980 from bit 9, the month from bit 5 and the day below; a
    // time packs the hour from bit 11, the minute from bit 5 and half the seconds. 0x21 is thus 1
    // January 1980, and 59 seconds are stored as 29. The year has 7 bits, so 1980 + 127 = 2107 is
    // the last one that fits.
    const Case cases[] = {
        {315532800, 0x21, 0},  // 1980-01-01 00:00:00
        {1709213879, (44 << 9) | (2 << 5) | 29, (13 << 11) | (37 << 5) | 29},  // odd second
        {951782400, (20 << 9) | (2 << 5) | 29, 0},                             // 2000-02-29
        {0, 0x21, 0},  // before 1980: the first DOS time
        {-86400 * 400, 0x21, 0},
        {4354819199, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},  // 2107-12-31
        {4354819200, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},  // 2108: clamped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unix_seconds);
        EXPECT_EQ(zip::dos_time(c.unix_seconds), (zip::DosTime{c.date, c.time}));
    }
}

TEST(ZipWriter, PeersReadStoredDeflateAndZip64Members) {
    th::TempDir dir;
    const std::vector<FileCase> files = {
        {"stored.txt", text_data(1000, 1), Compression::Stored, 0, false},
        {"empty-stored", {}, Compression::Stored, 0, false},
        {"empty-deflate", {}, Compression::Deflate, 6, false},
        {"text-1.txt", text_data(700 << 10, 2), Compression::Deflate, 1, false},
        {"text-9.txt", text_data(700 << 10, 3), Compression::Deflate, 9, false},
        // More than one piece stored or deflated: the header is completed afterwards.
        {"random.bin", noise(600 << 10, 4), Compression::Stored, 0, false},
        {"random-deflate.bin", noise(300 << 10, 5), Compression::Deflate, 6, false},
        {"zip64-small.txt", text_data(5000, 6), Compression::Deflate, 6, true},
        {"zip64-stored.bin", noise(400 << 10, 7), Compression::Stored, 0, true},
        {"中文/名字 ñ.txt", text_data(100, 8), Compression::Deflate, 6, false},
    };
    const fs::path expect = dir / "expect";
    // No file lies under "docs", so the expected tree needs it made by hand. The other folder
    // comes into being with the file inside it.
    fs::create_directories(expect / "docs");
    for (const auto& f : files) write_bytes(expect / f.name, f.data);

    const fs::path archive = dir / "out.zip";
    {
        // The inner scope ends the writer and the sink before the archive is opened again by the
        // peers and the reader.
        auto sink = new_sink(archive);
        ASSERT_TRUE(sink);
        zip::Writer w = zip::Writer::create(*sink);
        ASSERT_TRUE(w.add_folder("docs", opts(Compression::Deflate)));
        // One folder is named with a closing slash and the other without; the rows expected
        // further down show both recorded with exactly one.
        ASSERT_TRUE(w.add_folder("中文/", opts(Compression::Deflate)));
        for (const auto& f : files) {
            auto data = codecs::memory(f.data);
            auto r = w.add_file(f.name, opts(f.method, f.level, f.zip64), *data);
            ASSERT_TRUE(r) << f.name << ": " << r.error().display();
            // The returned entry must carry the size and CRC counted while the stream was read, as
            // the stream itself was handed over with neither.
            EXPECT_EQ(r->size, f.data.size());
            EXPECT_EQ(r->crc32, codecs::crc32(f.data));
        }
        auto end = w.finish();
        ASSERT_TRUE(end) << end.error().display();
        ASSERT_TRUE(sink->close());
        // finish() returns the archive's length, which must match the file on disk: no bytes may
        // follow the end record.
        EXPECT_EQ(*end, fs::file_size(archive));
    }
    zp::check(archive, expect, dir.path());

    // Names, methods, flags, times and modes as python3's zipfile reads them.
    std::vector<std::string> want = {"docs/|0|0|2024-02-29 13:37:58|0|0|40755",
                                     "中文/|0|2048|2024-02-29 13:37:58|0|0|40755"};
    const Bytes file = file_bytes(archive);
    for (const auto& f : files) {
        int method = f.method == Compression::Stored ? 0 : 8;
        // 2048 is flag bit 11, which marks a UTF-8 name and is expected just for the names outside
        // ASCII. Bit 3, value 8, is expected nowhere: even members of several pieces have their
        // sizes in the local header, not in a data descriptor.
        int flags = f.name.starts_with("中文") ? 2048 : 0;
        std::string packed = f.method == Compression::Stored ? std::to_string(f.data.size()) : "";
        auto row = f.name + "|" + std::to_string(method) + "|" + std::to_string(flags) +
                   "|2024-02-29 13:37:58|" + std::to_string(f.data.size()) + "|";
        want.push_back(row);
    }
    auto rows = zp::py_rows(archive);
    // This must be an ASSERT: the loop below indexes `want` by row number, so a surplus row would
    // read past its end.
    ASSERT_EQ(rows.size(), want.size());
    for (std::size_t i = 0; i < rows.size(); i++)
        EXPECT_TRUE(rows[i].starts_with(want[i])) << rows[i];

    // Our reader: values, data, and the ZIP64 field only in the local headers of large files.
    Opened o = open_archive(archive);
    ASSERT_TRUE(o.archive);
    ASSERT_EQ(o.archive->size(), files.size() + 2);
    for (std::size_t i = 0; i < files.size(); i++) {
        const auto& f = files[i];
        SCOPED_TRACE(f.name);
        // The two folders were added first, so file i is member i + 2.
        const zip::Member& m = o.archive->member(i + 2);
        EXPECT_EQ(m.name, f.name);
        EXPECT_EQ(m.crc32, codecs::crc32(f.data));
        EXPECT_EQ(m.uncompressed_size, f.data.size());
        // The upper 16 bits of the external attributes hold the Unix mode, here a regular file
        // with permissions 0644.
        EXPECT_EQ(m.external_attributes >> 16, 0100644u);
        EXPECT_EQ(m.dos_date, opts(f.method).time.date);
        EXPECT_EQ(m.dos_time, opts(f.method).time.time);
        auto ids = local_extra_ids(file, m.local_header_offset);
        // 0x0001 is the id of the ZIP64 extra field. It must appear once where the caller asked
        // for ZIP64, even for 5000 bytes, and not at all elsewhere.
        EXPECT_EQ(std::ranges::count(ids, 0x0001), f.zip64 ? 1 : 0);
        auto data = read_member(*o.archive, i + 2);
        ASSERT_TRUE(data) << data.error().display();
        EXPECT_TRUE(*data == f.data);
    }
}

TEST(ZipWriter, AesEncryptsFilesAndLeavesFoldersPlain) {
    th::TempDir dir;
    const std::string password = "s3cret-Pw";
    const std::vector<FileCase> files = {
        {"a.txt", text_data(1000, 11), Compression::Deflate, 6, false},
        {"big.txt", text_data(700 << 10, 12), Compression::Deflate, 6, false},
        {"raw.bin", noise(300 << 10, 13), Compression::Stored, 0, false},
        {"same-1.txt", text_data(64, 14), Compression::Deflate, 6, false},
        {"same-2.txt", text_data(64, 14), Compression::Deflate, 6, false},
        {"dir/empty", {}, Compression::Deflate, 6, false},
        {"dir/zip64.txt", text_data(3000, 15), Compression::Deflate, 6, true},
    };
    const fs::path expect = dir / "expect";
    for (const auto& f : files) write_bytes(expect / f.name, f.data);
    const fs::path archive = dir / "aes.zip";
    {
        auto sink = new_sink(archive);
        ASSERT_TRUE(sink);
        zip::Writer w = zip::Writer::create(*sink);
        for (const auto& f : files) {
            auto o = opts(f.method, f.level, f.zip64);
            o.password = password;
            // The folder goes in just before the first file inside it, and with the same password
            // options. That makes the later checks meaningful: the password must have no effect on
            // a folder.
            if (f.name == "dir/empty") {
                ASSERT_TRUE(w.add_folder("dir", o));
            }
            auto data = codecs::memory(f.data);
            auto r = w.add_file(f.name, o, *data);
            ASSERT_TRUE(r) << f.name << ": " << r.error().display();
        }
        ASSERT_TRUE(w.finish());
        ASSERT_TRUE(sink->close());
    }
    zp::check(archive, expect, dir.path(), {.password = password, .aes = true});
    // The text after -p is the password, so the tool tries "wrong-" followed by the real one. The
    // archive must fail its test, which shows that the peers really check the password.
    zp::refuses({"7z", "t", "-pwrong-" + password, archive.string()});
    zp::refuses({"7zz", "t", "-pwrong-" + password, archive.string()});

    // Files: method 99 and the encryption flag; the folder: stored, unflagged.
    for (const auto& row : zp::py_rows(archive)) {
        // The bar is part of the prefix so that the match is the folder's own row; "dir/" alone
        // would also match "dir/empty" and "dir/zip64.txt".
        if (row.starts_with("dir/|")) {
            EXPECT_TRUE(row.starts_with("dir/|0|0|")) << row;
        } else {
            EXPECT_NE(row.find("|99|1|"), std::string::npos) << row;
        }
    }

    Opened o = open_archive(archive);
    ASSERT_TRUE(o.archive);
    std::vector<Bytes> salts;
    for (std::size_t i = 0; i < o.archive->size(); i++) {
        const zip::Member& m = o.archive->member(i);
        SCOPED_TRACE(std::string(m.name));
        if (m.is_dir()) {
            EXPECT_FALSE(m.encrypted());
            continue;
        }
        ASSERT_TRUE(m.aes);
        EXPECT_EQ(m.aes->vendor_version, 2);
        // Strength 3 stands for AES-256, whose salt is 16 bytes long; the salt buffer below
        // depends on this.
        EXPECT_EQ(m.aes->strength, 3);
        // AE-2 leaves the CRC field at zero and relies on the authentication code after the data.
        // A real CRC here would reveal something about the plain text.
        EXPECT_EQ(m.crc32, 0u);  // AE-2
        // Opening or reading without a password must end in the specific text that callers can
        // compare, not in a general failure of the data.
        auto no_password = read_member(*o.archive, i);
        ASSERT_FALSE(no_password);
        EXPECT_EQ(no_password.error().text, zip::PASSWORD_REQUIRED);
        auto plain = read_member(*o.archive, i, {.password = password});
        ASSERT_TRUE(plain) << plain.error().display();
        auto raw = o.archive->open_raw(i);
        ASSERT_TRUE(raw);
        // The salt is the first part of an encrypted member's stored data, so it is read from the
        // file directly at data_offset, without any decryption.
        Bytes salt(16);
        ASSERT_TRUE(o.source->read_exact_at(raw->data_offset, salt));
        salts.push_back(salt);
    }
    // Sorting brings equal salts next to each other, so adjacent_find sees any repeat. The members
    // "same-1.txt" and "same-2.txt" hold the same text under the same password, so the salt has to
    // differ even when nothing else does.
    std::ranges::sort(salts);
    EXPECT_EQ(std::ranges::adjacent_find(salts), salts.end()) << "a salt was used twice";
}

TEST(ZipWriter, RefusesToPass4GiBWithoutZip64) {
    // The data stream declares nothing and yields more than a 32-bit size holds; the entry must
    // fail rather than be recorded with a size cut to 32 bits. Stored and deflated data take
    // different paths through the writer.
    for (auto method : {Compression::Stored, Compression::Deflate}) {
        SCOPED_TRACE(method == Compression::Stored ? "stored" : "deflate");
        NullSink sink;
        zip::Writer w = zip::Writer::create(sink);
        // 4 GiB plus 1 MiB, clearly more than the largest 32-bit value. The sink keeps nothing and
        // the source makes its zeros as they are read, so the test needs neither disk space nor
        // much memory.
        Zeros more(0x100000000ull + (1 << 20));
        auto r = w.add_file("grows.bin", opts(method, 1), more);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, zip::ErrorKind::TooLarge) << r.error().display();
        // The stored entry must stop before its output passes the 32-bit limit. Deflated zeros
        // shrink to a tiny fraction, so in that case the refusal has to come from the count of
        // bytes read, not from the output's size.
        EXPECT_LT(sink.end, 0xFFFFFFFFull);
        // The failed entry blocks the archive until it is discarded.
        EXPECT_FALSE(w.finish());
        // After the discard the same writer must accept an ordinary entry and finish, so the
        // failure costs one member and not the archive.
        ASSERT_TRUE(w.discard());
        const Bytes little = text_data(10, 1);
        auto small = codecs::memory(little);
        EXPECT_TRUE(w.add_file("small.txt", opts(method), *small));
        EXPECT_TRUE(w.finish());
    }
}

TEST(ZipWriter, Zip64SizesAndOffsetsReadInPeers) {
    // A stored member past 4 GiB, then one whose header lies past 4 GiB, so that the sizes,
    // the offset and the central directory's position all need ZIP64 records. The zeros become
    // holes in the file.
    th::TempDir dir;
    const fs::path archive = dir / "big.zip";
    // 1000 bytes past 4 GiB: a size cut to 32 bits would read as 1000, which the comparison of the
    // rows would show at once.
    const std::uint64_t big = 4 * GiB + 1000;
    const Bytes tail = text_data(5000, 21);
    {
        SparseSink sink(archive);
        zip::Writer w = zip::Writer::create(sink);
        Zeros zeros(big);
        // The stream does not tell its length in advance, so ZIP64 has to be requested here;
        // without it the entry would be refused, as the test above shows.
        auto r = w.add_file("big.bin", opts(Compression::Stored, 0, true), zeros);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->size, big);
        auto t = codecs::memory(tail);
        ASSERT_TRUE(w.add_file("after.txt", opts(Compression::Deflate), *t));
        ASSERT_TRUE(w.finish());
    }
    EXPECT_GT(fs::file_size(archive), big);
    auto rows = zp::py_rows(archive);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "big.bin|0|0|2024-02-29 13:37:58|" + std::to_string(big) + "|" +
                           std::to_string(big) + "|100644");
    EXPECT_TRUE(rows[1].starts_with("after.txt|8|0|")) << rows[1];
    // Extraction is turned off, as it would write out the 4 GiB member, and so there is no
    // expected tree to pass.
    zp::check(archive, {}, dir.path(), {.password = {}, .aes = false, .extract = false});

    Opened o = open_archive(archive);
    ASSERT_TRUE(o.archive);
    EXPECT_TRUE(o.archive->layout().zip64_end_record);
    // The second header comes after the first member's header and all its data, so its offset must
    // be strictly greater than the data's length.
    EXPECT_GT(o.archive->member(1).local_header_offset, big);
    auto data = read_member(*o.archive, 1);
    ASSERT_TRUE(data) << data.error().display();
    EXPECT_TRUE(*data == tail);
}

// An archive of one stored member past 4 GiB whose central directory is gone: its local header
// (ZIP64 sizes) and then zeros, made up as they are read. Bytes written at or past `keep_from`
// are kept, so that what a copy writes at the end can be read back.
class BigLocalOnly final : public io::Source {
  public:
    explicit BigLocalOnly(std::uint64_t packed) {
        // The 30 fixed bytes of a local header: version 45, no flags, method 0, the first DOS
        // date, and both 32-bit sizes all ones, which sends a reader to the ZIP64 field. The name
        // length is 7 and the extra length 20, so they must change together with the name and
        // field appended below.
        header = {'P', 'K', 3, 4,    45,   0,    0,    0,    0,    0,    0,    0, 0x21, 0,  0,
                  0,   0,   0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 7, 0,    20, 0};
        for (char c : std::string_view("big.bin")) header.push_back(static_cast<std::uint8_t>(c));
        // ZIP64 id 1 with 16 bytes of data: two 8-byte sizes in little-endian order. The member is
        // stored, so its plain and packed sizes are equal and the same value is written twice. The
        // header comes to 30 + 7 + 20 = 57 bytes.
        const std::uint8_t field[4] = {1, 0, 16, 0};
        header.insert(header.end(), field, field + 4);
        for (int twice = 0; twice < 2; ++twice)
            for (int i = 0; i < 8; ++i)
                header.push_back(static_cast<std::uint8_t>(packed >> (8 * i)));
        size_ = header.size() + packed;
    }
    io::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        if (offset >= size_) return 0;
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - offset));
        // The buffer is filled with zeros first and the header is then laid over the part that
        // overlaps it. A read of 100 bytes at offset 50 gets the last 7 header bytes and 93 zeros.
        std::memset(buf.data(), 0, n);
        if (offset < header.size())
            std::memcpy(buf.data(), header.data() + offset,
                        std::min<std::uint64_t>(n, header.size() - offset));
        return n;
    }
    std::uint64_t size() const override { return size_; }
    Bytes header;

  private:
    std::uint64_t size_ = 0;
};

// A repair copies a member read from its local header alone: past 4 GiB its central record gets
// ZIP64 sizes rather than fields cut to 32 bits, and the copy reads back.
TEST(ZipWriter, RawCopiesFromLocalHeadersPast4GiBGetZip64Records) {
    const std::uint64_t packed = 4 * GiB + 77;
    BigLocalOnly source(packed);
    io::Reader reader(source);
    auto entry = zip::read_local_header(reader, 0);
    ASSERT_TRUE(entry) << entry.error().display();
    ASSERT_EQ(entry->member.compressed_size, packed);
    // The data's end is given twice, once as the end of the data and once as the start of whatever
    // follows, since no data descriptor lies between them.
    const zip::RawMember raw{entry->member, 0, entry->data_offset, *entry->data_end,
                             *entry->data_end};
    // The copied member is as long as the source, so keeping from source.size() on leaves just the
    // central directory and the end records in the tail.
    NullSink sink(source.size());
    zip::Writer w = zip::Writer::create(sink);
    ASSERT_TRUE(w.copy_raw(source, raw));
    auto end = w.finish();
    ASSERT_TRUE(end);
    // The copy is the source's bytes, then the records the writer added.
    class Copy final : public io::Source {
      public:
        Copy(BigLocalOnly& s, const Bytes& tail) : s_(s), tail_(tail) {}
        io::Result<std::size_t> read_at(std::uint64_t offset,
                                        std::span<std::uint8_t> buf) override {
            // A read is cut at the border between the source and the tail, so it may return fewer
            // bytes than asked for; the next read, at the border, is then served from the tail.
            if (offset < s_.size())
                return s_.read_at(
                    offset, buf.first(std::min<std::uint64_t>(buf.size(), s_.size() - offset)));
            const std::uint64_t at = offset - s_.size();
            if (at >= tail_.size()) return 0;
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), tail_.size() - at));
            std::memcpy(buf.data(), tail_.data() + at, n);
            return n;
        }
        std::uint64_t size() const override { return s_.size() + tail_.size(); }

      private:
        BigLocalOnly& s_;
        // A reference to the sink's own tail: the sink must outlive this object and must not be
        // written to while it is in use, as a growing tail would change the copy.
        const Bytes& tail_;
    } copy(source, sink.tail);
    ASSERT_EQ(*end, copy.size());
    auto archive = zip::Archive::open(copy);
    ASSERT_TRUE(archive) << archive.error().display();
    ASSERT_EQ(archive->size(), 1u);
    const zip::Member m = archive->member(0);
    EXPECT_TRUE(m.zip64);
    EXPECT_EQ(m.compressed_size, packed);
    EXPECT_EQ(m.uncompressed_size, packed);
    auto reopened = archive->open_raw(0);
    ASSERT_TRUE(reopened) << reopened.error().display();
    // The data must end exactly where the original did, which also shows that the ZIP64 size was
    // read back in full.
    EXPECT_EQ(reopened->data_end, source.size());
}

// A raw copy whose central record could not hold the member's own extra fields with the ZIP64
// field its sizes need is refused before anything is written, and the writer goes on: the
// archive is not lost at finish() for one member.
TEST(ZipWriter, RawCopiesThatCannotHoldTheirExtraFieldsAreRefusedFirst) {
    const Bytes data = text_data(10, 3);
    // The first 14 bytes of a local header, up to the date. The loops below add the CRC, the two
    // sizes and the name and extra lengths in little-endian order, which completes the 30 fixed
    // bytes.
    Bytes z = {'P', 'K', 3, 4, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::uint32_t crc = codecs::crc32(data);
    const std::uint16_t extra = 65530;  // with a 12-byte ZIP64 field, 7 bytes too long
    for (std::uint64_t v :
         {std::uint64_t(crc), std::uint64_t(data.size()), std::uint64_t(data.size())})
        for (int i = 0; i < 4; ++i) z.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    for (std::uint16_t v : {std::uint16_t(5), extra})
        for (int i = 0; i < 2; ++i) z.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    for (char c : std::string_view("a.bin")) z.push_back(static_cast<std::uint8_t>(c));
    // The member's extra data is a single field filling all 65530 bytes: 4 bytes of id and length,
    // then 65526 of content. A walk through the fields therefore ends exactly at the end.
    const std::uint16_t field = extra - 4;
    for (std::uint16_t v : {std::uint16_t(0xcafe), field})
        for (int i = 0; i < 2; ++i) z.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    z.resize(z.size() + field, 'x');
    z.insert(z.end(), data.begin(), data.end());

    io::MemorySource source(z);
    io::Reader reader(source);
    auto entry = zip::read_local_header(reader, 0);
    ASSERT_TRUE(entry) << entry.error().display();
    const zip::RawMember raw{entry->member, 0, entry->data_offset, *entry->data_end,
                             *entry->data_end};
    // Just the plain size is raised past 32 bits, so the ZIP64 field holds one 8-byte value after
    // its 4-byte head: 65530 + 12 = 65542, against a limit of 65535.
    zip::RawMember claimed = raw;  // a damaged header's size, past 4 GiB
    claimed.member.uncompressed_size = 5 * GiB;

    // Keeping from byte 0 makes the tail the complete archive, so it can be opened again from
    // memory.
    NullSink sink(0);
    zip::Writer w = zip::Writer::create(sink);
    auto refused = w.copy_raw(source, claimed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, zip::ErrorKind::UnsupportedArchive);
    EXPECT_EQ(sink.end, 0u) << "nothing of the refused member is written";
    // No discard() comes between the refusal and this copy: a refusal before the first byte must
    // leave no entry pending. With its true sizes the same member needs no ZIP64 field and its
    // 65530 bytes fit.
    ASSERT_TRUE(w.copy_raw(source, raw));
    ASSERT_TRUE(w.finish());
    io::MemorySource rebuilt(sink.tail);
    auto archive = zip::Archive::open(rebuilt);
    ASSERT_TRUE(archive) << archive.error().display();
    ASSERT_EQ(archive->size(), 1u);
    EXPECT_EQ(archive->member(0).extra.size(), extra);
    auto back = read_member(*archive, 0);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_TRUE(*back == data);
}

TEST(ZipWriter, DiscardedEntriesLeaveAValidArchive) {
    struct Case {
        const char* label;
        std::size_t good;  // bytes the failing member yields before its error
        Compression method;
        bool last;  // nothing is written after the discarded entry
    };
    const Case cases[] = {
        {"fails before its first piece is out", 10, Compression::Deflate, false},
        {"fails after its header and data are out", 1 << 20, Compression::Stored, false},
        {"fails as the last entry, longer than the directory", 1 << 20, Compression::Stored, true},
        {"fails as the last deflated entry", 3 << 20, Compression::Deflate, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        th::TempDir dir;
        const fs::path expect = dir / "expect";
        const Bytes a = text_data(20000, 31), z = text_data(300, 32);
        write_bytes(expect / "a.txt", a);
        if (!c.last) write_bytes(expect / "z.txt", z);
        const fs::path archive = dir / "out.zip";
        {
            auto sink = new_sink(archive);
            ASSERT_TRUE(sink);
            zip::Writer w = zip::Writer::create(*sink);
            auto ad = codecs::memory(a);
            ASSERT_TRUE(w.add_file("a.txt", opts(Compression::Deflate), *ad));
            // Random bytes hardly compress, so the deflated case of 3 MiB also gets well past its
            // first pieces before the error, and real output has to be taken back.
            Failing bad(noise(c.good, 33));
            auto r = w.add_file("bad.bin", opts(c.method), bad);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, zip::ErrorKind::Io);
            EXPECT_EQ(r.error().os_error, EIO);
            auto zd = codecs::memory(z);
            // Until discard() is called, the failed entry must block further ones. This stream
            // belongs to the refused call, so the retry below gets a new one that surely starts at
            // the first byte.
            EXPECT_FALSE(w.add_file("z.txt", opts(Compression::Deflate), *zd));
            ASSERT_TRUE(w.discard());
            if (!c.last) {
                auto zd2 = codecs::memory(z);
                ASSERT_TRUE(w.add_file("z.txt", opts(Compression::Deflate), *zd2));
            }
            auto end = w.finish();
            ASSERT_TRUE(end);
            ASSERT_TRUE(sink->close());
            // When the discarded entry was the last, the directory written in its place is much
            // shorter than the abandoned data. The rest has to be cut off, or old bytes would
            // follow the end record.
            EXPECT_EQ(*end, fs::file_size(archive)) << "the end record must end the file";
        }
        zp::check(archive, expect, dir.path());
        // One header for "a.txt" and, unless the discarded entry was the last, one for "z.txt". A
        // third would be what is left of "bad.bin", which the archivers might pass over as it is
        // not in the directory.
        EXPECT_EQ(count_local_signatures(file_bytes(archive)), c.last ? 1u : 2u)
            << "the discarded header is still there";
    }
}

namespace {

// An archive made by Info-ZIP: members with data descriptors (written to a pipe), a ZipCrypto
// member, a folder and a comment.
fs::path info_zip_archive(const fs::path& dir, const fs::path& tree) {
    write_bytes(tree / "a.txt", text_data(30000, 41));
    write_bytes(tree / "b.bin", noise(100 << 10, 42));
    write_bytes(tree / "sub/c.txt", text_data(50, 43));
    write_bytes(tree / "secret.txt", text_data(4000, 44));
    const fs::path src = dir / "src.zip";
    // zip cannot seek back in a pipe to complete its headers, so it puts the CRC and sizes after
    // the data. Written straight to a file, the members would not need descriptors.
    zp::ok({"sh", "-c", "zip -q -r - a.txt b.bin sub | cat > '" + src.string() + "'"}, tree);
    // A second run on the finished file adds the encrypted member, so the password applies to
    // "secret.txt" alone.
    zp::ok({"zip", "-q", "-P", "pw", src.string(), "secret.txt"}, tree);
    zp::ok({"sh", "-c", "echo 'the comment' | zip -q -z '" + src.string() + "'"}, tree);
    return src;
}

}  // namespace

TEST(ZipWriter, RawCopiesKeepTheStoredBytes) {
    th::TempDir dir;
    const fs::path tree = dir / "tree";
    const fs::path src = info_zip_archive(dir.path(), tree);
    Opened in = open_archive(src);
    ASSERT_TRUE(in.archive);
    // Two files at the top, the folder "sub/", the file in it and the encrypted one make five.
    ASSERT_GE(in.archive->size(), 5u);
    EXPECT_TRUE(std::ranges::any_of(in.archive->members(), [](const zip::Member& m) {
        return m.has_data_descriptor();
    })) << "the fixture should hold members with data descriptors";

    const Bytes extra = text_data(2000, 45);
    write_bytes(tree / "new.txt", extra);
    const fs::path out = dir / "copy.zip";
    {
        auto sink = new_sink(out);
        ASSERT_TRUE(sink);
        zip::Writer w = zip::Writer::create(*sink);
        for (std::size_t i = 0; i < in.archive->size(); i++) {
            // No password is passed, though "secret.txt" is encrypted: a raw copy moves the packed
            // bytes without decoding them.
            auto r = w.copy_raw(*in.archive, i);
            ASSERT_TRUE(r) << r.error().display();
        }
        auto d = codecs::memory(extra);
        ASSERT_TRUE(w.add_file("new.txt", opts(Compression::Deflate), *d));
        ASSERT_TRUE(w.finish());
        ASSERT_TRUE(sink->close());
    }
    zp::check(out, tree, dir.path(), {.password = "pw"});

    Opened copy = open_archive(out);
    ASSERT_TRUE(copy.archive);
    ASSERT_EQ(copy.archive->size(), in.archive->size() + 1);
    for (std::size_t i = 0; i < in.archive->size(); i++) {
        const zip::Member& a = in.archive->member(i);
        const zip::Member& b = copy.archive->member(i);
        SCOPED_TRACE(std::string(a.name));
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.method_number, b.method_number);
        // Equal flags matter for more than looks: they say whether a member is encrypted and
        // whether a descriptor follows its data, and must agree with the bytes copied.
        EXPECT_EQ(a.flags, b.flags);
        EXPECT_EQ(a.crc32, b.crc32);
        EXPECT_EQ(a.dos_date, b.dos_date);
        EXPECT_EQ(a.dos_time, b.dos_time);
        EXPECT_EQ(a.external_attributes, b.external_attributes);
        auto ra = in.archive->open_raw(i);
        auto rb = copy.archive->open_raw(i);
        ASSERT_TRUE(ra && rb);
        // From the header to next_offset, the range takes in the local header, the packed data and
        // a descriptor where there is one. Offsets are taken from each archive separately, since a
        // member may lie elsewhere in the copy.
        Bytes da(ra->next_offset - ra->header_offset), db(rb->next_offset - rb->header_offset);
        ASSERT_TRUE(in.source->read_exact_at(ra->header_offset, da));
        ASSERT_TRUE(copy.source->read_exact_at(rb->header_offset, db));
        EXPECT_TRUE(da == db) << "stored bytes differ";
    }
}

TEST(ZipWriter, AppendKeepsTheOldMembersAndComment) {
    th::TempDir dir;
    const fs::path tree = dir / "tree";
    const fs::path src = info_zip_archive(dir.path(), tree);
    const Bytes old_bytes = file_bytes(src);

    struct Case {
        const char* label;
        std::size_t junk;  // bytes after the old end record
        bool add;
    };
    // In the second case the rewritten directory does not hide the 300 trailing bytes by itself,
    // so finish() has to shorten the file.
    const Case cases[] = {
        {"new members after the old ones", 0, true},
        {"nothing added, bytes after the old end record", 300, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        th::TempDir work;
        const fs::path out = work / "app.zip";
        Bytes start = old_bytes;
        start.resize(start.size() + c.junk, 'J');
        write_bytes(out, start);
        const fs::path expect = work / "expect";
        fs::copy(tree, expect, fs::copy_options::recursive);
        const Bytes extra = noise(500 << 10, 51);
        std::uint64_t old_cd = 0;
        {
            auto source = io::FileSource::open(out);
            ASSERT_TRUE(source);
            auto archive = zip::Archive::open(**source);
            ASSERT_TRUE(archive) << archive.error().display();
            // Noted before the append, because the directory moves once members are added.
            // Everything before this offset is old member data and must come through unchanged.
            old_cd = archive->layout().central_directory;
            // No O_TRUNC here, unlike in new_sink: the old members must stay in the file. The
            // source stays open on the same path for reading while the sink writes.
            auto sink = io::FileSink::open(out, 0);
            ASSERT_TRUE(sink);
            auto w = zip::Writer::append(**sink, *archive);
            ASSERT_TRUE(w) << w.error().display();
            if (c.add) {
                auto d = codecs::memory(extra);
                ASSERT_TRUE(w->add_file("new/extra.bin", opts(Compression::Deflate), *d));
                ASSERT_TRUE(w->add_folder("new/empty", opts(Compression::Deflate)));
                write_bytes(expect / "new/extra.bin", extra);
                fs::create_directories(expect / "new/empty");
            }
            auto end = w->finish();
            ASSERT_TRUE(end) << end.error().display();
            ASSERT_TRUE((*sink)->close());
            EXPECT_EQ(*end, fs::file_size(out)) << "the end record must end the file";
        }
        zp::check(out, expect, work.path(), {.password = "pw"});
        const Bytes now = file_bytes(out);
        EXPECT_TRUE(std::equal(old_bytes.begin(),
                               old_bytes.begin() + static_cast<std::ptrdiff_t>(old_cd),
                               now.begin()))
            << "the old members must stay where they were";
        // The comment is read with python3, so it is checked apart from our own reader. The
        // newline in the expected text comes from print().
        th::Output comment =
            zp::tool({"python3", "-c",
                      "import sys,zipfile; print(zipfile.ZipFile(sys.argv[1]).comment.decode())",
                      out.string()});
        EXPECT_EQ(comment.out, "the comment\n") << comment.err;
    }
}

TEST(ZipWriter, RefusedEntriesLeaveTheWriterUsable) {
    // Refusals that come before an entry starts need no discard.
    NullSink sink;
    zip::Writer w = zip::Writer::create(sink);
    const Bytes data = text_data(100, 61);
    struct Case {
        const char* label;
        std::string name;
        bool folder;
    };
    // A name's length is stored in 16 bits, so 65535 is the most it can be. The folder's name fits
    // as given but reaches 65536 with the slash, so the check has to be made on the name as it
    // will be stored.
    const Case cases[] = {
        {"a name longer than 65,535 bytes", std::string(65536, 'n'), false},
        {"a folder name that becomes too long with its '/'", std::string(65535, 'f'), true},
        {"an empty name", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto d = codecs::memory(data);
        std::optional<zip::Error> error;
        if (c.folder) {
            if (auto r = w.add_folder(c.name, opts(Compression::Deflate)); !r) error = r.error();
        } else {
            if (auto r = w.add_file(c.name, opts(Compression::Deflate), *d); !r) error = r.error();
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, zip::ErrorKind::UnsupportedArchive) << error->display();
    }
    // The refused calls must not have written even part of a header, which is why they need no
    // discard().
    EXPECT_EQ(sink.end, 0u);
    auto d = codecs::memory(data);
    // The longest permitted name must still work, on the writer that has just refused three
    // entries.
    EXPECT_TRUE(w.add_file(std::string(65535, 'n'), opts(Compression::Deflate), *d));
    EXPECT_TRUE(w.finish());
    EXPECT_FALSE(w.add_folder("late", opts(Compression::Deflate))) << "the archive is finished";
}
