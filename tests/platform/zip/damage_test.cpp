// Damaged and crafted archives fail at the right step with the right kind of error.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "zip_support.hpp"

namespace {

using namespace zt;

// Each row of a table damages a freshly built two-member archive, and one parameterised test walks
// it through opening the archive, opening a member raw, opening it decoded and draining it. The
// first call that fails must be the one the row names, with the expected error kind and text. Step
// lists those calls in the order the test makes them. Two further tests stand outside the table:
// one breaks a data descriptor, the other makes random byte changes and checks only the sizes of
// what still reads.
enum class Step { Open, Raw, Member, Read };

struct DamageCase {
    const char* label;
    // Works on the builder's recorded offsets as well as the bytes. Editing the bytes does not
    // update those offsets, so a mutation that shifts data must add the shift itself: after 50
    // bytes go in at b.end, the entry counts sit at b.end + 50 + 8 and + 10.
    std::function<void(Built&)> mutate;
    Step step;
    zip::ErrorKind kind;
    // Left empty, it matches every message, because find of an empty view returns 0.
    std::string_view text = {};  // a piece of the error text, when it matters
};

const Bytes PLAIN = text_bytes(40000, 11);

// Two members: 0 stored, 1 deflated. Offsets of the fixed header fields follow the format.
Built base() {
    // Rows count on both names being five bytes long: the flipped data byte lies at 30 fixed
    // header bytes, plus 5 of name, plus 300.
    return build({Entry::stored("s.txt", PLAIN), Entry::deflated("d.txt", PLAIN)});
}

void cut_central(Built& b) {
    // Bytes vanish from the middle of the central directory; the end record stays.
    b.bytes.erase(b.bytes.begin() + static_cast<std::ptrdiff_t>(b.central[1] + 10),
                  b.bytes.begin() + static_cast<std::ptrdiff_t>(b.central[1] + 30));
}

using K = zip::ErrorKind;
const DamageCase DAMAGE[] = {
    {"not_a_zip", [](Built& b) { b.bytes = random_bytes(5000, 1); }, Step::Open, K::InvalidArchive},
    {"empty_source", [](Built& b) { b.bytes.clear(); }, Step::Open, K::InvalidArchive},
    {"end_record_cut_off", [](Built& b) { b.bytes.resize(b.bytes.size() - 5); }, Step::Open,
     K::InvalidArchive},
    {"central_directory_truncated", cut_central, Step::Open, K::InvalidArchive},
    {"count_beyond_entries_before_other_bytes",
     [](Built& b) {
         // Junk between the directory and the end record, where a third entry is due.
         b.bytes.insert(b.bytes.begin() + static_cast<std::ptrdiff_t>(b.end), 50, 'j');
         set(b.bytes, b.end + 50 + 10, 3, 2);
         set(b.bytes, b.end + 50 + 8, 3, 2);
     },
     Step::Open, K::InvalidArchive, "signature at entry 2"},
    {"last_entry_runs_into_the_end_record",
     [](Built& b) { set(b.bytes, b.central[1] + 32, 40, 2); },  // a comment it does not have
     Step::Open, K::InvalidArchive, "truncated at entry 1"},
    {"central_offset_past_end", [](Built& b) { set(b.bytes, b.end + 16, 0x7FFFFFF0, 4); },
     Step::Open, K::InvalidArchive},
    {"central_signature", [](Built& b) { b.bytes[b.central[1]] = 'X'; }, Step::Open,
     K::InvalidArchive, "signature"},
    {"zip64_field_short",
     [](Built& b) {
         Entry z = Entry::stored("s.txt", PLAIN);
         z.zip64 = true;
         // The rebuild replaces the offsets too, so it must come before central[0] is used. There,
         // 46 fixed bytes, 5 of name and 2 of field id lead to the field's length, and 8 bytes
         // hold a single 64-bit value.
         b = build({z, Entry::deflated("d.txt", PLAIN)});
         set(b.bytes, b.central[0] + 46 + 5 + 2, 8, 2);  // room for one of its three values
     },
     Step::Open, K::InvalidArchive, "ZIP64"},
    {"several_disks", [](Built& b) { set(b.bytes, b.end + 4, 1, 2); }, Step::Open,
     K::UnsupportedArchive},
    {"local_signature", [](Built& b) { b.bytes[b.local[1] + 1] = 'Q'; }, Step::Raw,
     K::InvalidArchive, "local file header signature"},
    {"local_name_length", [](Built& b) { set(b.bytes, b.local[1] + 26, 4, 2); }, Step::Raw,
     K::InvalidArchive, "name length"},
    {"local_offset_into_central_directory",
     [](Built& b) { set(b.bytes, b.central[1] + 42, b.cd + 4, 4); }, Step::Raw, K::InvalidArchive},
    {"compressed_size_past_central_directory",
     [](Built& b) { set(b.bytes, b.central[0] + 20, b.cd, 4); }, Step::Raw, K::InvalidArchive},
    {"unknown_method", [](Built& b) { set(b.bytes, b.central[1] + 10, 77, 2); }, Step::Member,
     K::UnsupportedArchive, "77"},
    {"strong_encryption", [](Built& b) { set(b.bytes, b.central[1] + 8, 0x41, 2); }, Step::Member,
     K::UnsupportedArchive},
    {"wrong_crc", [](Built& b) { b.bytes[b.central[1] + 16] ^= 1; }, Step::Read, K::Io,
     zip::INVALID_CHECKSUM},
    {"flipped_data_byte", [](Built& b) { b.bytes[b.local[1] + 30 + 5 + 300] ^= 0x10; }, Step::Read,
     K::Io},
    {"inflates_past_declared_size",
     [](Built& b) { set(b.bytes, b.central[1] + 24, PLAIN.size() - 1000, 4); }, Step::Read, K::Io,
     "longer than its declared size"},
    {"stored_shorter_than_declared",
     [](Built& b) { set(b.bytes, b.central[1] + 24, PLAIN.size() + 1, 4); }, Step::Read, K::Io,
     "shorter"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DamageCase.
void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.label;
}

class Damage : public testing::TestWithParam<DamageCase> {};

TEST_P(Damage, FailsAtItsStep) {
    const DamageCase& c = GetParam();
    Built b = base();
    c.mutate(b);
    MemorySource src(b.bytes);
    auto check = [&](const zip::Error& e, Step at) {
        EXPECT_EQ(at, c.step) << "failed early: " << e.display();
        EXPECT_EQ(e.kind, c.kind) << e.display();
        EXPECT_NE(e.display().find(c.text), std::string::npos) << e.display();
    };
    auto a = zip::Archive::open(src);
    if (!a) return check(a.error(), Step::Open);
    // The loop below indexes members 0 and 1, so a different count has to stop the test here.
    ASSERT_EQ(a->size(), 2u);
    // The damage is always in the last member; the first one still reads.
    for (std::size_t i = 0; i < 2; i++) {
        // Raw comes before the decoding open so that the two steps can be told apart: method 77
        // must pass here and be refused only by open.
        auto raw = a->open_raw(i);
        if (!raw) return check(raw.error(), Step::Raw);
        auto r = a->open(i);
        if (!r) return check(r.error(), Step::Member);
        auto data = drain(*r);
        if (!data) return check(data.error(), Step::Read);
        EXPECT_TRUE(*data == PLAIN);
    }
    // Reached only when both members read back intact; without it, a row whose damage has no
    // effect would pass.
    ADD_FAILURE() << "the damage went unnoticed";
}

// Labels become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Zip, Damage, testing::ValuesIn(DAMAGE),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Damage, DescriptorDisagreeingWithTheCentralDirectory) {
    Entry e = Entry::deflated("d.txt", PLAIN);
    e.descriptor = Descriptor::Sig32;
    Built b = build({e});
    std::size_t desc = b.local[0] + 30 + 5 + e.data.size();
    // The first four descriptor bytes are the signature. Flipping one bit guarantees a CRC that
    // differs from the directory's.
    b.bytes[desc + 4] ^= 1;  // its CRC
    MemorySource src(b.bytes);
    auto a = zip::Archive::open(src);
    ASSERT_TRUE(a);
    auto raw = a->open_raw(0);
    // The directory is untouched, so the archive opens; the mismatch must surface here, before any
    // member data is read.
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().kind, zip::ErrorKind::InvalidArchive);
    EXPECT_NE(raw.error().text.find("data descriptor"), std::string::npos);
}

// Random byte changes over an archive of several methods never crash the reader, and whatever
// reads without error comes out at exactly its declared size.
TEST(Damage, RandomMutationsStayContained) {
    Bytes small = text_bytes(3000, 12);
    auto built = build(
        {Entry::stored("s", small), Entry::deflated("d", small), Entry::deflated("e", Bytes{})},
        "comment", true);
    // The fixed seed repeats the same mutations on every run, so a failing round can be
    // reproduced.
    std::mt19937_64 rng(99);
    int opened = 0;
    for (int round = 0; round < 3000; round++) {
        // A fresh copy each round keeps changes from piling up.
        Bytes z = built.bytes;
        for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; k++)
            z[rng() % z.size()] = static_cast<std::uint8_t>(rng());
        MemorySource src(z);
        auto a = zip::Archive::open(src);
        if (!a) continue;
        opened++;
        for (std::size_t i = 0; i < a->size(); i++) {
            auto r = a->open(i);
            if (!r) continue;
            auto data = drain(*r);
            if (data) {
                // The declared size may itself have been mutated, so the comparison uses the
                // member as parsed, not 3000.
                EXPECT_EQ(data->size(), a->member(i).uncompressed_size);
            }
        }
    }
    // Guards against an empty pass: if nearly every round were refused at open, the size check
    // would hardly run.
    EXPECT_GT(opened, 100);
}

}  // namespace
