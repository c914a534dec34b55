/*
 * Checks the JSON writer and the wildcard matcher against tables of exact results. The JSON tests
 * build up from escaping a single string, through scalar values, to nested objects, and twice hand
 * the output to Python so that a second parser confirms it. The mask tests first cover plain
 * matching of one text, then the member rules that apply masks to paths inside an archive. Failing
 * rows report their input through a scoped trace and the loops carry on with the next row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "json.hpp"
#include "json_check.hpp"
#include "mask.hpp"

using namespace std::string_literals;
using tolmo::json::Object;
using tolmo::json::Value;

namespace {

// The escape call appends, so starting from an empty string yields just its own output,
// surrounding quotes included.
std::string escaped(std::string_view text) {
    std::string out;
    tolmo::json::escape(out, text);
    return out;
}

std::string hex_of(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xC3 is negative and would index before the table;
        // the cast makes it 195, giving 'c' and then '3'. Lower-case digits are needed to equal
        // what Python's hex() prints.
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

}  // namespace

TEST(JsonEscape, Table) {
    struct Case {
        std::string text, want;
    };
    // The row with an embedded NUL needs the s suffix: built from a plain literal, the string
    // would end at "nul" and the row would not test the zero byte.
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\tb\"c\\d", R"("a\tb\"c\\d")"},
        {"line\nfeed\rreturn", R"("line\nfeed\rreturn")"},
        {"\x01", R"("\u0001")"},
        {"\x08", R"("\u0008")"},  // backspace: no short form
        {"\x0c", R"("\u000c")"},  // form feed: no short form
        {"\x1b[0m", R"("\u001b[0m")"},
        {"\x1f", R"("\u001f")"},
        {"nul\0byte"s, R"("nul\u0000byte")"},
        {"\x7f", "\"\x7f\""},  // DEL is not a control character here
        {"a/b</script>", R"("a/b</script>")"},
        {"ünïcödé 名前 😀", R"("ünïcödé 名前 😀")"},
        {"\xff\xfe", "\"\xff\xfe\""},  // bytes are passed through, not judged
        {" ", R"(" ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(escaped(c.text), c.want);
    }
}

TEST(JsonEscape, EveryControlCharacterUsesLowerCaseHex) {
    for (int c = 0; c < 32; ++c) {
        SCOPED_TRACE(c);
        std::string want;
        switch (c) {
            case 9:
                want = R"("\t")";
                break;
            case 10:
                want = R"("\n")";
                break;
            case 13:
                want = R"("\r")";
                break;
            default: {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\"\\u%04x\"", c);
                want = buf;
            }
        }
        EXPECT_EQ(escaped(std::string(1, static_cast<char>(c))), want);
    }
}

TEST(JsonEscape, AppendsAndReadsBackInPython) {
    std::string text;
    // Covers the whole ASCII range including NUL and DEL; the text added after it brings in
    // multi-byte characters and repeats the ones with special meaning in JSON.
    for (int c = 0; c < 128; ++c) text += static_cast<char>(c);
    text += "é名😀/\\\"";
    std::string out = "prefix:";
    tolmo::json::escape(out, text);
    // The prefix is seven characters long, so the substr(7) below starts exactly at the opening
    // quote. Comparing hex keeps control characters out of the text that Python prints back.
    ASSERT_TRUE(out.starts_with("prefix:\""));
    // An independent parser must give back exactly the original text.
    const std::string got =
        th::py_json(out.substr(7) + "\n", "sys.stdout.write(doc.encode('utf-8').hex())");
    EXPECT_EQ(got, hex_of(text));
}

TEST(JsonWrite, ScalarsAndIntegerLimits) {
    struct Case {
        Value value;
        std::string want;
    };
    // Signed and unsigned integers both have to keep their full range: the largest unsigned value
    // would print as -1 if it passed through a signed 64-bit integer, and the smallest signed
    // value must keep its sign.
    const std::vector<Case> cases = {
        {Value(), "null"},
        {Value(nullptr), "null"},
        {Value(true), "true"},
        {Value(false), "false"},
        {Value(0), "0"},
        {Value(-1), "-1"},
        {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {Value(std::uint64_t{0}), "0"},
        {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Value("x\"y"), R"("x\"y")"},
        {Value::text("t\tab"), R"("t\tab")"},
        {Value(Value::Array{}), "[]"},
        {Value(Object{}), "{}"},
        {Value::array_of({}), "[]"},
        {Value::array_of({"a", "b\\c", ""}), R"(["a","b\\c",""])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(c.value.dump(), c.want);
    }
}

// Members come out in the order they were set, with no spaces, and empty arrays and objects nested
// inside others still print as [] and {}.
TEST(JsonWrite, NestedCompactInInsertionOrder) {
    Object entry;
    entry.set("name", "docs")
        .set("type", "dir")
        .set("size", std::uint64_t{0})
        .set("crc32", nullptr);
    Object inner;
    inner.set("deep", Value::Array{Value(1), Value::Array{}, Value(Object{})});
    Object root;
    root.set("ok", true)
        .set("exit_code", 0)
        .set("zeta", Value::Array{Value(entry), Value(inner)})
        .set("alpha", -5)
        .set("zeta", "again");  // a key set twice is written twice
    const std::string want =
        R"({"ok":true,"exit_code":0,"zeta":[{"name":"docs","type":"dir","size":0,"crc32":null},)"
        R"({"deep":[1,[],{}]}],"alpha":-5,"zeta":"again"})";
    EXPECT_EQ(Value(root).dump(), want);

    // write appends to what the buffer already holds.
    std::string out = "[";
    Value(root).write(out);
    EXPECT_EQ(out, "[" + want);

    // Python keeps both "zeta" pairs (kept as pairs, not a dict) and agrees on the structure.
    EXPECT_EQ(th::py_json(want + "\n", "print(keys(doc), get(get(doc, 'zeta')[0], 'name'))"),
              "['ok', 'exit_code', 'zeta', 'alpha', 'zeta'] docs\n");
}

// A mask has to cover the whole text, so "abc" does not match "abcd". Both '*' and '?' also accept
// '/', since plain matching gives separators no special role.
TEST(Mask, Matches) {
    struct Case {
        std::string mask, text;
        bool want;
    };
    const std::vector<Case> cases = {
        {"*.TXT", "readme.txt", true},
        {"*.txt", "README.TXT", true},
        {"a?c", "a/c", true},
        {"a?c", "ac", false},
        {"*", "", true},
        {"*", "any/thing", true},
        {"**", "x", true},
        {"", "", true},
        {"", "a", false},
        {"?", "", false},
        {"a*", "a*b", true},  // a star in the text is just a character
        {"a*b", "a*b", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"*a", "bbba", true},
        {"*ab", "aab", true},  // the star's mark must move on after a false start
        {"*.txt", "a.txt.bak", false},
        {"*.txt*", "a.txt.bak", true},
        {"abc", "abcd", false},
        {"abcd", "abc", false},
        {"a\\b", "a\\b", true},  // no backslash handling in the plain match
        // Characters, not bytes.
        {"?", "é", true},
        {"??", "é", false},
        {"?名", "前名", true},
        {"*😀", "smile😀", true},
        // Full Unicode lower-casing.
        {"Ä*", "äbc", true},
        {"ä*", "ÄBC", true},
        {"ΑΒΓ", "αβγ", true},
        {"straße", "STRASSE", false},  // lower-casing, not case folding
        {"k", "\u212a", true},         // KELVIN SIGN lower-cases to an ASCII k
        {"\u212a*", "kelvin", true},
        {"\u0130", "i\u0307", true},  // capital I with dot above becomes two characters
        {"?", "\u0130", false},
        {"??", "\u0130", true},
        {"i*", "\u0130stanbul", true},
        {"i?stanbul", "\u0130stanbul", true},
        // Bytes that are not UTF-8 match only themselves.
        {"\xff", "\xff", true},
        {"\xff", "\xfe", false},
        {"?", "\xff", true},
        {"a*", "a\xff\xfe", true},
        {"\xc3", "\xc3\xa4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.mask) + " vs " + testing::PrintToString(c.text));
        EXPECT_EQ(tolmo::mask::matches(c.mask, c.text), c.want);
    }
}

// A mask with a separator inside is matched from the start of the path, so "a/b" accepts "a/b/c"
// but not "x/a/b". Without one it is tried on the last name, which is how "*.txt" finds
// "deep/dir/b.TXT" yet rejects "a.txt/b". A mask without wildcards also takes in what lies below
// it: "docs" covers "docs/sub/b.txt", whereas "a?" does not cover "ab/c".
TEST(Mask, MemberMatches) {
    struct Case {
        std::string mask;
        std::vector<std::string> yes, no;
    };
    // Trailing separators do not count, so "dir/" behaves like "dir" and still finds "a/dir", and
    // a mask that is empty or only separators matches everything. A final ".*" may also match no
    // extension at all: "readme.*" accepts "readme", and ".*" accepts the empty name but not "a".
    // In "docs\*.txt" the backslash works as a separator, and the star runs across '/' to reach
    // "docs/sub/a.txt".
    const std::vector<Case> cases = {
        {"docs",
         {"docs", "docs/", "Docs/a.txt", "docs/sub/b.txt", "other/docs", "DOCS"},
         {"docsx/a.txt", "doc", "x/docsx", "docs.txt"}},
        {"dir/", {"dir", "dir/x", "a/dir"}, {"dirx", "dirx/y"}},
        {"docs\\*.txt", {"docs/a.txt", "docs/sub/a.txt", "DOCS/B.TXT"}, {"a.txt", "x/docs/a.txt"}},
        {"docs/*.txt", {"docs/a.txt", "docs/sub/a.txt"}, {"a.txt"}},
        {"*.txt", {"a.txt", "deep/dir/b.TXT", ".txt"}, {"a.txt.bak", "a.txt/b"}},
        {"readme.*",
         {"readme.md", "x/readme.md", "readme", "README", "readme."},
         {"readme2", "x/readme2.md"}},
        {".*", {".git", "a/.hidden", ""}, {"a", "a/b", "dir/"}},
        {"*", {"a", "a/b/", "deep/er/c.txt", ""}, {}},
        {"*.*", {"noext", "dir/", "a.b"}, {}},
        {"", {"a", "dir/"}, {}},
        {"///", {"a", "dir/sub/"}, {}},
        {"\\\\", {"a"}, {}},
        {"a/b", {"a/b", "A/B/c", "a/b/"}, {"x/a/b", "a/bc"}},
        {"a\\b", {"a/b", "a/b/c"}, {"x/a/b"}},
        {"a?", {"ab", "dir/ab", "ab/"}, {"abc", "ab/c", "a/"}},
        {"?", {"x", "d/é"}, {"xy", ""}},
        // Unicode lower-casing in every rule.
        {"Ä*", {"äbc", "dir/Äx", "ä"}, {"abc"}},
        {"ÄRGER", {"ärger", "ärger/x.txt", "top/Ärger"}, {"ärgerlich"}},
        {"\u0130", {"i\u0307", "i\u0307/x", "y/i\u0307"}, {"i", "\u0130x"}},
        {"\u212a", {"k", "K/file", "top/k"}, {"kk"}},
    };
    for (const auto& c : cases) {
        for (const auto& name : c.yes) {
            SCOPED_TRACE(testing::PrintToString(c.mask) + " vs " + testing::PrintToString(name));
            EXPECT_TRUE(tolmo::mask::member_matches(c.mask, name));
        }
        // Some masks accept every name, so their second list is empty and this loop does nothing
        // for them.
        for (const auto& name : c.no) {
            SCOPED_TRACE(testing::PrintToString(c.mask) + " vs " + testing::PrintToString(name));
            EXPECT_FALSE(tolmo::mask::member_matches(c.mask, name));
        }
    }
}
