// End records, comments, ZIP64, data descriptors, the local-header walk and a large central
// directory, on archives built here.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "codecs/crypto.hpp"

#include "harness.hpp"
#include "zip_support.hpp"

namespace {

using namespace zt;

TEST(EndRecord, LongestCommentHoldingAFakeEndRecord) {
    Bytes plain = text_bytes(5000, 1);
    // The comment carries an end-record signature with a short comment length: the real record
    // (whose comment reaches the end) must win.
    std::string comment(65535, 'c');
    std::string fake = "PK\x05\x06";
    fake += std::string(16, '\0') + std::string("\x05\x00", 2);
    comment.replace(60000, fake.size(), fake);
    auto b = build({Entry::deflated("a.txt", plain)}, comment);
    MemorySource src(b.bytes);
    auto a = zip::Archive::open(src);
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->comment(), comment);
    EXPECT_EQ(a->layout().end_record, b.end);
    auto data = read_member(*a, 0);
    ASSERT_TRUE(data);
    EXPECT_TRUE(*data == plain);
}

// The 20 bytes before the end record may be the last central record's own bytes and look like
// a ZIP64 locator: such a locator, whose record is nowhere, is no claim that the archive spans
// disks. One the end record relies on still is.
TEST(EndRecord, LocatorLookalikeInTheLastCentralRecord) {
    const Bytes plain = text_bytes(300, 2);
    struct Case {
        const char* label;
        std::uint32_t record_disk, disks;
        bool saturated;
        bool opens;
    };
    const Case cases[] = {
        {"record on another disk", 0x8c95e796u, 0, false, true},
        {"many disks", 0, 7, false, true},
        {"one disk, record nowhere", 0, 1, false, true},
        {"saturated end record, another disk", 1, 2, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Entry e = Entry::stored("a.txt", plain);
        put(e.extra, 0xcafe, 2);
        put(e.extra, 20, 2);
        put(e.extra, 0x07064b50, 4);
        put(e.extra, c.record_disk, 4);
        put(e.extra, 0x123456789aULL, 8);
        put(e.extra, c.disks, 4);
        Built b = build({e});
        if (c.saturated) set(b.bytes, b.end + 8, 0xffff, 2);
        MemorySource src(b.bytes);
        auto a = zip::Archive::open(src);
        if (!c.opens) {
            ASSERT_FALSE(a);
            EXPECT_NE(a.error().display().find("several disks"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(a) << a.error().display();
        EXPECT_FALSE(a->layout().zip64_end_record);
        ASSERT_EQ(a->size(), 1u);
        auto data = read_member(*a, 0);
        ASSERT_TRUE(data) << data.error().display();
        EXPECT_TRUE(*data == plain);
    }
}

TEST(EndRecord, BytesBeforeAndAfterTheArchive) {
    Bytes plain = text_bytes(3000, 2);
    auto b = build({Entry::stored("a.txt", plain), Entry::deflated("b.txt", plain)});
    for (bool zip64 : {false, true}) {
        SCOPED_TRACE(zip64);
        auto built = zip64 ? build({Entry::stored("a.txt", plain), Entry::deflated("b.txt", plain)},
                                   {}, true)
                           : b;
        // A stub in front whose length the stored offsets do not count, and junk behind.
        Bytes z = random_bytes(1234, 3);
        z.insert(z.end(), built.bytes.begin(), built.bytes.end());
        Bytes junk = bytes("trailing junk");
        z.insert(z.end(), junk.begin(), junk.end());
        MemorySource src(z);
        auto a = zip::Archive::open(src);
        ASSERT_TRUE(a) << a.error().display();
        EXPECT_EQ(a->layout().prefix, 1234u);
        EXPECT_EQ(a->layout().zip64_end_record.has_value(), zip64);
        for (std::size_t i = 0; i < 2; i++) {
            auto data = read_member(*a, i);
            ASSERT_TRUE(data) << data.error().display();
            EXPECT_TRUE(*data == plain);
        }
    }
}

// Sizes and offsets taken from ZIP64 fields, and each form of data descriptor.
TEST(Records, Zip64FieldsAndDescriptorForms) {
    Bytes plain = text_bytes(70000, 4);
    std::vector<Entry> entries;
    const Descriptor forms[] = {Descriptor::Sig32, Descriptor::Plain32, Descriptor::Sig64,
                                Descriptor::Plain64};
    for (Descriptor d : forms) {
        Entry e = Entry::deflated("d" + std::to_string(entries.size()), plain);
        e.descriptor = d;
        entries.push_back(e);
    }
    Entry big = Entry::stored("zip64.txt", plain);
    big.zip64 = true;
    entries.push_back(big);
    auto b = build(entries, {}, true);
    MemorySource src(b.bytes);
    auto a = zip::Archive::open(src);
    ASSERT_TRUE(a) << a.error().display();
    ASSERT_EQ(a->size(), entries.size());
    EXPECT_TRUE(a->member(4).zip64);
    EXPECT_EQ(a->member(4).local_header_offset, b.local[4]);
    const std::size_t lengths[] = {16, 12, 24, 20, 0};
    for (std::size_t i = 0; i < entries.size(); i++) {
        SCOPED_TRACE(a->member(i).name);
        auto raw = a->open_raw(i);
        ASSERT_TRUE(raw) << raw.error().display();
        EXPECT_EQ(raw->next_offset - raw->data_end, lengths[i]);
        auto data = read_member(*a, i);
        ASSERT_TRUE(data) << data.error().display();
        EXPECT_TRUE(*data == plain);
    }
}

// Reading members from their local headers alone, as a repair does, agrees with the central
// directory. Info-ZIP flags encrypted members with a data descriptor.
TEST(LocalWalk, HeadersAndDataWithoutTheCentralDirectory) {
    th::TempDir dir;
    write_bytes(dir / "x.txt", text_bytes(90000, 5));
    write_bytes(dir / "y.bin", random_bytes(20000, 6));
    ASSERT_TRUE(th::peer({"zip", "-q", "plain.zip", "x.txt", "y.bin"}, dir.path()));
    ASSERT_TRUE(th::peer({"zip", "-q", "-P", "pw", "locked.zip", "x.txt", "y.bin"}, dir.path()));
    for (const char* name : {"plain.zip", "locked.zip"}) {
        SCOPED_TRACE(name);
        auto o = open_file(dir / name);
        ASSERT_TRUE(o.archive);
        zip::Archive& a = *o.archive;
        io::Reader reader(*o.source, 8192);
        for (std::size_t i = 0; i < a.size(); i++) {
            const zip::Member& c = a.member(i);
            SCOPED_TRACE(std::string(c.name));
            auto e = zip::read_local_header(reader, c.local_header_offset);
            ASSERT_TRUE(e) << e.error().display();
            zip::LocalEntry moved = std::move(*e);  // the record's views survive a move
            EXPECT_EQ(moved.member.name, c.name);
            EXPECT_EQ(moved.member.compressed_size, c.compressed_size);
            EXPECT_EQ(moved.member.crc32, c.crc32);
            EXPECT_EQ(moved.member.encrypted(), c.encrypted());
            auto raw = a.open_raw(i);
            ASSERT_TRUE(raw);
            EXPECT_EQ(moved.data_offset, raw->data_offset);
            if (c.has_data_descriptor()) {
                EXPECT_FALSE(moved.data_end);
                // The sizes are found again from the data and the descriptor after them.
                auto settled = zip::settle_descriptor(*o.source, moved, {.password = "pw"});
                ASSERT_TRUE(settled) << settled.error().display();
                EXPECT_EQ(settled->member.compressed_size, c.compressed_size);
                EXPECT_EQ(settled->member.uncompressed_size, c.uncompressed_size);
                EXPECT_EQ(settled->member.crc32, c.crc32);
                EXPECT_EQ(settled->data_end, raw->data_end);
                EXPECT_EQ(settled->next_offset, raw->next_offset);
            } else {
                EXPECT_EQ(moved.data_end, raw->data_end);
            }

            auto stored = zip::open_stored(*o.source, moved.member, moved.data_offset);
            auto bytes = drain(stored);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(bytes->size(), c.compressed_size);

            auto r = zip::open_data(*o.source, moved.member, moved.data_offset, {.password = "pw"});
            ASSERT_TRUE(r) << r.error().display();
            auto data = drain(*r);
            ASSERT_TRUE(data) << data.error().display();
            EXPECT_TRUE(*data == read_bytes(dir / std::string(c.name)));
        }
        auto none = zip::read_local_header(reader, 1);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().kind, zip::ErrorKind::InvalidArchive);
    }
}

// The scan finds every signature, overlapping ones and ones across the edges of its window
// included, whatever the window.
TEST(LocalWalk, SignatureScanFindsEveryOffset) {
    Bytes data = random_bytes(5000, 9);
    const std::string sig = "PK\x03\x04";
    for (std::size_t at : {0u, 13u, 14u, 15u, 16u, 17u, 31u, 999u, 4996u})
        std::copy(sig.begin(), sig.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
    const Bytes twice = bytes("PKPK\x03\x04PK\x03\x04");
    std::copy(twice.begin(), twice.end(), data.begin() + 2000);
    std::vector<std::uint64_t> expected;
    for (std::size_t i = 0; i + 4 <= data.size(); ++i)
        if (std::equal(sig.begin(), sig.end(), data.begin() + static_cast<std::ptrdiff_t>(i)))
            expected.push_back(i);
    MemorySource src(data);
    for (std::size_t window : {1u, 17u, 64u, 4096u, 1u << 20}) {
        SCOPED_TRACE(window);
        zip::SignatureScan scan(src, window);
        std::vector<std::uint64_t> found;
        for (std::uint64_t from = 0;;) {
            auto next = scan.next(from);
            ASSERT_TRUE(next);
            if (!*next) break;
            found.push_back(**next);
            from = **next + 1;
        }
        EXPECT_EQ(found, expected);
    }
}

// 20,000 members parse in one buffered pass: few reads of the source, and quickly.
TEST(Performance, TwentyThousandMembers) {
    std::vector<Entry> entries;
    entries.reserve(20000);
    for (int i = 0; i < 20000; i++) {
        std::string name = "folder/sub/file-" + std::to_string(i) + ".txt";
        entries.push_back(Entry::stored(name, bytes(name)));
    }
    MemorySource src(build(entries).bytes);
    auto start = std::chrono::steady_clock::now();
    auto a = zip::Archive::open(src);
    auto parsed = std::chrono::steady_clock::now();
    ASSERT_TRUE(a) << a.error().display();
    ASSERT_EQ(a->size(), 20000u);
    EXPECT_LT(src.reads, 20u);
    EXPECT_EQ(a->member(12345).name, "folder/sub/file-12345.txt");
    std::size_t before = src.reads;
    for (std::size_t i = 0; i < a->size(); i++) ASSERT_TRUE(a->open_raw(i));
    EXPECT_LT(src.reads - before, 200u);  // neighbouring local headers share reads
    auto data = read_member(*a, 19999);
    ASSERT_TRUE(data);
    EXPECT_EQ(text(*data), "folder/sub/file-19999.txt");
    EXPECT_LT(std::chrono::duration<double>(parsed - start).count(), 2.0);
}

// AE-1 keeps the CRC and it is checked; AE-2 stores 0 and only the authentication code counts.
TEST(Records, AesVendorVersions) {
    Bytes plain = text_bytes(30000, 8);
    auto member = [&](std::string name, std::uint16_t version, std::uint32_t crc) {
        Bytes salt(16, 7);
        auto enc = codecs::aes_encrypt(codecs::owned_memory(deflate(plain)), "pw",
                                       codecs::AesStrength::Aes256, salt);
        EXPECT_TRUE(enc);
        Entry e = Entry::coded(std::move(name), *codecs::read_all(**enc), 99, plain);
        e.flags = 1;
        e.crc = crc;
        put(e.extra, 0x9901, 2);
        put(e.extra, 7, 2);
        put(e.extra, version, 2);
        e.extra.push_back('A');
        e.extra.push_back('E');
        e.extra.push_back(3);
        put(e.extra, 8, 2);
        return e;
    };
    std::uint32_t crc = codecs::crc32(plain);
    MemorySource src(
        build({member("ae1", 1, crc), member("ae1-bad-crc", 1, crc ^ 1), member("ae2", 2, 0)})
            .bytes);
    auto a = zip::Archive::open(src);
    ASSERT_TRUE(a) << a.error().display();
    for (std::size_t i : {0, 2}) {
        EXPECT_EQ(a->member(i).method, zip::Method::Aes);
        ASSERT_TRUE(a->member(i).aes);
        EXPECT_EQ(a->member(i).aes->vendor_version, i == 0 ? 1 : 2);
        auto data = read_member(*a, i, {.password = "pw"});
        ASSERT_TRUE(data) << data.error().display();
        EXPECT_TRUE(*data == plain);
    }
    auto bad = read_member(*a, 1, {.password = "pw"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, zip::INVALID_CHECKSUM);
}

// Each ZIP method number's class and text: the named methods, and every other number (older
// methods, unassigned numbers, the largest) as "Other".
TEST(Methods, ClassesAndTexts) {
    struct Row {
        std::uint16_t number;
        zip::Method method;
        std::string_view text;
    };
    const Row rows[] = {
        {0, zip::Method::Stored, "Stored"},
        {8, zip::Method::Deflate, "Deflate"},
        {9, zip::Method::Deflate64, "Deflate64"},
        {12, zip::Method::BZip2, "BZip2"},
        {99, zip::Method::Aes, "AES"},
        {93, zip::Method::Zstd, "Zstd"},
        {14, zip::Method::Lzma, "LZMA"},
        {95, zip::Method::Xz, "XZ"},
        {98, zip::Method::Ppmd, "PPMd"},
        {1, zip::Method::Other, "Other"},
        {6, zip::Method::Other, "Other"},
        {10, zip::Method::Other, "Other"},
        {19, zip::Method::Other, "Other"},
        {20, zip::Method::Other, "Other"},
        {94, zip::Method::Other, "Other"},
        {96, zip::Method::Other, "Other"},
        {97, zip::Method::Other, "Other"},
        {100, zip::Method::Other, "Other"},
        {0x0808, zip::Method::Other, "Other"},
        {0xFFFF, zip::Method::Other, "Other"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.number);
        EXPECT_EQ(zip::method_class(row.number), row.method);
        EXPECT_EQ(zip::method_text(zip::method_class(row.number)), row.text);
    }
}

std::string fmt_name(int i) {
    return "d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".txt";
}

// The end record's count and directory size are hints: the entries that parse up to the end
// records are believed, and a disagreement is told; other bytes after a directory the end record
// describes rightly are no disagreement.
TEST(EndRecord, CountAndSizeAreHints) {
    const Bytes plain = text_bytes(2000, 5);
    const std::vector<Entry> three = {Entry::stored("a.txt", plain),
                                      Entry::deflated("b.txt", plain),
                                      Entry::stored("c.txt", Bytes{})};
    struct Case {
        const char* label;
        bool zip64;
        std::function<void(Built&)> mutate;
        std::uint64_t stated_entries;
        bool disagree;
    };
    const auto cd_size = [](const Built& b) { return b.end - b.cd; };
    const Case cases[] = {
        {"as written", false, [](Built&) {}, 3, false},
        {"count too small", false,
         [](Built& b) {
             set(b.bytes, b.end + 8, 1, 2);
             set(b.bytes, b.end + 10, 1, 2);
         },
         1, true},
        {"count too large", false,
         [](Built& b) {
             set(b.bytes, b.end + 8, 900, 2);
             set(b.bytes, b.end + 10, 900, 2);
         },
         900, true},
        {"size too small", false, [&](Built& b) { set(b.bytes, b.end + 12, cd_size(b) - 16, 4); },
         3, true},
        {"size too large", false, [&](Built& b) { set(b.bytes, b.end + 12, cd_size(b) + 16, 4); },
         3, true},
        {"zip64 count too small", true,
         [](Built& b) {
             const std::size_t rec = b.end - 20 - 56;
             set(b.bytes, rec + 24, 2, 8);
             set(b.bytes, rec + 32, 2, 8);
         },
         2, true},
        {"other bytes before the end record", false,
         [](Built& b) {
             b.bytes.insert(b.bytes.begin() + static_cast<std::ptrdiff_t>(b.end), 50, 'j');
         },
         3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Built b = build(three, {}, c.zip64);
        c.mutate(b);
        MemorySource src(b.bytes);
        auto a = zip::Archive::open(src);
        ASSERT_TRUE(a) << a.error().display();
        ASSERT_EQ(a->size(), 3u);
        EXPECT_EQ(a->layout().entries, 3u);
        EXPECT_EQ(a->layout().stated_entries, c.stated_entries);
        EXPECT_EQ(a->layout().central_directory_size, (c.zip64 ? b.end - 76 : b.end) - b.cd);
        EXPECT_EQ(a->layout().hints_disagree, c.disagree);
        for (std::size_t i = 0; i < 2; i++) {
            auto data = read_member(*a, i);
            ASSERT_TRUE(data) << data.error().display();
            EXPECT_TRUE(*data == plain);
        }
    }
}

// A writer without ZIP64 records lets the 16-bit count wrap: 70,000 members state 4,464.
TEST(EndRecord, WrappedCountKeepsEveryMember) {
    std::vector<Entry> entries;
    entries.reserve(70000);
    for (int i = 0; i < 70000; i++) entries.push_back(Entry::stored(fmt_name(i), Bytes{}));
    Built b = build(entries);
    MemorySource src(b.bytes);
    auto a = zip::Archive::open(src);
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->layout().stated_entries, 70000u % 65536u);
    EXPECT_EQ(a->size(), 70000u);
    EXPECT_TRUE(a->layout().hints_disagree);
    EXPECT_EQ(a->member(69999).name, fmt_name(69999));
    EXPECT_TRUE(a->open_raw(69999));
}

}  // namespace
