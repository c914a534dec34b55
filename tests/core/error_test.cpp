/*
 * Checks the texts users see: how the language is picked, how byte counts are written, how errors
 * read in English and Chinese, and how zip and unrar failures are turned into them. Most tests
 * walk a table of inputs and expected results, with a scoped trace naming the failing row.
 * Throughout, true stands for English and false for Chinese. The stored language is process-wide
 * state that one test changes and puts back; the other error texts are requested with an explicit
 * language, so they do not depend on it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/error.hpp"
#include "quorvel/i18n.hpp"
#include "quorvel/limits.hpp"
#include "unrar_sys/unrar_error.hpp"
#include "zip/error.hpp"

using namespace quorvel;
using namespace std::string_literals;

namespace {

// The 64-bit unsigned type matters: each product here, and larger ones in the tables such as PiB *
// 1024 (2^60), would overflow a 32-bit int.
constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024,
                        PiB = TiB * 1024;

}  // namespace

// The expected order is QUORVEL_LANG first, then LC_ALL, LC_MESSAGES and LANG, with English when
// none of them decides. The override and the locale variables follow different rules: QUORVEL_LANG
// must be exactly "zh" or "en", while a locale value is trimmed and matched without regard to
// case. So " en" with LANG=zh_CN.UTF-8 gives Chinese, because the padded override is ignored and
// LANG decides.
TEST(Language, ChooseFromEnvironment) {
    using Env = std::map<std::string, std::string>;
    // env holds only the variables that are set; a name left out of it is unset, which differs
    // from one set to an empty string.
    struct Case {
        Env env;
        bool english;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{{"QUORVEL_LANG", "zh"}, {"LANG", "en_US.UTF-8"}}, false},
        {{{"QUORVEL_LANG", "en"}, {"LC_ALL", "zh_CN.UTF-8"}}, true},
        // Only the exact raw values count; anything else falls through to the locale.
        {{{"QUORVEL_LANG", " zh"}, {"LANG", "en_US.UTF-8"}}, true},
        {{{"QUORVEL_LANG", " en"}, {"LANG", "zh_CN.UTF-8"}}, false},
        {{{"QUORVEL_LANG", "ZH"}}, true},
        {{{"QUORVEL_LANG", "zh_CN"}}, true},
        {{{"QUORVEL_LANG", "EN"}, {"LANG", "zh"}}, false},
        {{{"QUORVEL_LANG", ""}, {"LANG", "zh"}}, false},
        {{{"QUORVEL_LANG", "zh\xff"}}, true},
        // A blank, empty or ill-formed variable is absent.
        {{{"LC_ALL", "   "}, {"LC_MESSAGES", "zh_CN"}}, false},
        {{{"LC_ALL", ""}, {"LANG", "zh"}}, false},
        {{{"LC_ALL", "\u3000\t"}, {"LANG", "zh"}}, false},
        {{{"LC_ALL", "zh_CN.\xff"}, {"LANG", "en_US"}}, true},
        {{{"LC_ALL", "en\xff"}, {"LANG", "zh_CN"}}, false},
        // A present variable decides, even when it names neither language.
        {{{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, true},
        {{{"LC_ALL", "POSIX"}, {"LC_MESSAGES", "zh_CN"}, {"LANG", "zh_CN"}}, true},
        {{{"LC_MESSAGES", "en_US"}, {"LANG", "zh_CN"}}, true},
        {{{"LC_MESSAGES", "zh_SG"}, {"LANG", "en_US"}}, false},
        {{{"LC_ALL", "zh_CN"}, {"LC_MESSAGES", "en_US"}, {"LANG", "en_US"}}, false},
        {{{"LANG", "zh"}}, false},
        {{{"LANG", "ZH_sg.gb2312"}}, false},
        {{{"LANG", "zh_TW.UTF-8"}}, true},
        {{{"LANG", " zh_CN.UTF-8 "}}, false},
        // Unrelated variables are not consulted.
        {{{"LANGUAGE", "zh_CN"}, {"LC_CTYPE", "zh_CN"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.env));
        // Stands in for the process environment, so the machine's own locale settings cannot sway
        // the result. It refers to the current row by reference and must not be kept beyond this
        // iteration.
        const auto lookup = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(i18n::choose(lookup), c.english);
    }
}

// A tag means Chinese when, after trimming, ignoring case and treating "_" and "-" alike, it is
// exactly "zh" or starts with zh-cn, zh-sg or zh-hans. The bare form has to be the whole tag,
// which is why "zh.UTF-8" and "zh_" give English although "zh" does not. Traditional Chinese tags
// such as zh_TW and zh-Hant also give English, as does an empty or blank tag.
TEST(Language, FromLocaleTag) {
    struct Case {
        std::string tag;
        bool english;
    };
    const std::vector<Case> cases = {
        {"zh", false},
        {"ZH", false},
        {"zh_CN.UTF-8", false},
        {" zh_CN.UTF-8 \n", false},
        {"zh-Hans-CN", false},
        {"zh_hans", false},
        {"zh_SG", false},
        {"ZH_sg.gb2312", false},
        {"zh-cnx", false},  // a prefix is enough
        {"zh_TW", true},
        {"zh-Hant", true},
        {"zh_HK", true},
        {"zh.UTF-8", true},
        {"zhx", true},
        {"zh_", true},
        {"", true},
        {"   ", true},
        {"C", true},
        {"en_US.UTF-8", true},
        {"de_DE", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.tag));
        EXPECT_EQ(i18n::from_locale_tag(c.tag), c.english);
    }
}

// fmt() looks up the stored choice when it is called, not when the error is built, so one Error
// object yields both texts here. The stored value 1 selects Chinese and 2 selects English.
TEST(Language, LangAnswersTheStoredChoice) {
    // Kept so that tests running later in the same process see the choice they would have seen
    // without this one.
    const std::uint8_t saved = i18n::LANG.load();
    const Error wrong = Error::WrongPassword{};
    i18n::LANG.store(1);
    EXPECT_FALSE(i18n::lang());
    EXPECT_EQ(wrong.fmt(), "密码错误");
    i18n::LANG.store(2);
    EXPECT_TRUE(i18n::lang());
    EXPECT_EQ(wrong.fmt(), "Wrong password");
    // Reached even after a failed check, because EXPECT macros carry on; an ASSERT above would
    // return early and leave the changed language in place.
    i18n::LANG.store(saved);
}

// The unit is the largest power of 1024 not above n, up to PB, and is fixed before rounding.
// Values below 100 in that unit get one decimal and larger ones get none; plain bytes never do.
TEST(SizeText, Table) {
    struct Case {
        std::uint64_t n;
        std::string want;
    };
    // Edges to note: 102399 is 99.999 KB, still below 100, so it keeps its decimal and prints as
    // 100.0 KB, while 102400 prints as 100 KB. Likewise 1048575 is just under 1 MB, so it stays in
    // KB and rounds to 1024 KB.
    const std::vector<Case> cases = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {102399, "100.0 KB"},  // decided on the unrounded value
        {102400, "100 KB"},
        {1048575, "1024 KB"},
        {1048576, "1.0 MB"},
        {512 * MiB, "512 MB"},
        {GiB, "1.0 GB"},
        {TiB, "1.0 TB"},
        {PiB, "1.0 PB"},
        {99 * PiB, "99.0 PB"},
        {PiB * 1024, "1024 PB"},  // 2^60: PB is the last unit
        {std::numeric_limits<std::uint64_t>::max(), "16384 PB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(limits::size_text(c.n), c.want);
    }
}

// Fixes the exact wording of each alternative in both languages, so any change of text has to be
// made here too. Text that comes from elsewhere, such as an operating system message or a zip or
// unrar description, stays untranslated inside the Chinese sentence.
TEST(ErrorDisplay, EveryAlternativeInBothLanguages) {
    struct Case {
        Error error;
        std::string en, zh;
    };
    // Worked values: 10 GiB over 1 MiB gives the ratio 10240, and 5000 bytes is 4.88 KB, shown as
    // 4.9 KB. A missing volume is named by its last path component, with each byte that is not
    // valid UTF-8 replaced by U+FFFD. The numeric code in Io and Output does not appear in the
    // text.
    const std::vector<Case> cases = {
        {Error::Io{ENOENT, "No such file or directory"}, "File error: No such file or directory",
         "文件错误: No such file or directory"},
        {Error::Unrecognised{}, "Unrecognised archive format", "无法识别的压缩格式"},
        {Error::Unsupported{"Quantum compression"},
         "Unsupported format or feature: Quantum compression",
         "不支持的格式或特性: Quantum compression"},
        {Error::Zip{zip::Error::invalid("bad central directory")},
         "ZIP error: invalid Zip archive: bad central directory",
         "ZIP 错误: invalid Zip archive: bad central directory"},
        {Error::SevenZ{"bad header CRC"}, "7z error: bad header CRC", "7z 错误: bad header CRC"},
        {Error::Rar{unrar_sys::UnrarError{24}}, "RAR error: unrar error 24: bad password",
         "RAR 错误: unrar error 24: bad password"},
        {Error::PasswordRequired{}, "The archive is encrypted and needs a password",
         "该压缩包已加密，需要密码"},
        {Error::WrongPassword{}, "Wrong password", "密码错误"},
        {Error::MissingVolume{"/data/set/backup.7z.003"},
         "Volume backup.7z.003 is missing; keep all the volumes in one folder",
         "缺少分卷 backup.7z.003, 请把所有分卷放在同一个文件夹中"},
        {Error::MissingVolume{"/data/b\xff\xfe.part2.rar"},
         "Volume b\uFFFD\uFFFD.part2.rar is missing; keep all the volumes in one folder",
         "缺少分卷 b\uFFFD\uFFFD.part2.rar, 请把所有分卷放在同一个文件夹中"},
        {Error::MissingVolume{"/data/set/"},  // no final name: the whole path
         "Volume /data/set/ is missing; keep all the volumes in one folder",
         "缺少分卷 /data/set/, 请把所有分卷放在同一个文件夹中"},
        {Error::Cancelled{}, "Cancelled", "操作已取消"},
        {Error::UnsafePath{"../../etc/passwd"},
         "Refused an unsafe path in the archive: ../../etc/passwd",
         "压缩包内的路径不安全，已拒绝: ../../etc/passwd"},
        {Error::NoSpace{2 * MiB, 1536},
         "Extracting needs about 2.0 MB but the destination has only 1.5 KB free; make room or "
         "choose another folder",
         "解压后约 2.0 MB, 目标位置只剩 1.5 KB, 放不下; 请清理空间或换一个目标文件夹"},
        {Error::Bomb{10 * GiB, MiB},
         "The archive is 1.0 MB but claims to unpack to 10.0 GB (a ratio above 10240:1); it looks "
         "like a decompression bomb and was refused",
         "压缩包只有 1.0 MB, 却声明解压后有 10.0 GB (压缩比超过 10240:1), 疑似解压炸弹, 已拒绝"},
        {Error::Bomb{5000, 0},  // packed 0 divides by 1
         "The archive is 0 B but claims to unpack to 4.9 KB (a ratio above 5000:1); it looks like "
         "a decompression bomb and was refused",
         "压缩包只有 0 B, 却声明解压后有 4.9 KB (压缩比超过 5000:1), 疑似解压炸弹, 已拒绝"},
        {Error::Bomb{std::numeric_limits<std::uint64_t>::max(), 3},  // no digit grouping
         "The archive is 3 B but claims to unpack to 16384 PB (a ratio above "
         "6148914691236517205:1); it looks like a decompression bomb and was refused",
         "压缩包只有 3 B, 却声明解压后有 16384 PB (压缩比超过 6148914691236517205:1), "
         "疑似解压炸弹, "
         "已拒绝"},
        {Error::TooLarge{2 * TiB, TiB},
         "The archive claims to unpack to about 2.0 TB, over the allowed limit of 1.0 TB; refused",
         "压缩包声明解压后约 2.0 TB, 超过允许的上限 1.0 TB, 已拒绝"},
        {Error::DecoderMemory{6 * GiB, 3 * GiB},
         "Unpacking this archive needs 6.0 GB of decoder memory; this machine allows at most 3.0 "
         "GB "
         "(3/4 of physical memory, 4 GB at most); refused",
         "解压这个压缩包需要 6.0 GB 解码器内存, 本机最多允许 3.0 GB (物理内存的 3/4, 不超过 4 GB), "
         "已拒绝"},
        {Error::Message{"already localised {} text"}, "already localised {} text",
         "already localised {} text"},
        {Error::Output{EPIPE, "Broken pipe"}, "Broken pipe", "Broken pipe"},
    };
    // One flag per variant alternative, all starting false. The size follows the variant, so
    // adding an alternative without a row above makes the final loop fail.
    bool seen[std::variant_size_v<Error::Variant>] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.en);
        seen[c.error.value.index()] = true;
        EXPECT_EQ(c.error.fmt_in(true), c.en);
        EXPECT_EQ(c.error.fmt_in(false), c.zh);
    }
    // The index printed is the position in Error::Variant, which tells which alternative lacks a
    // row.
    for (std::size_t i = 0; i < std::size(seen); ++i) EXPECT_TRUE(seen[i]) << "alternative " << i;
}

// An unsupported error becomes PasswordRequired only if its text equals PASSWORD_REQUIRED exactly,
// whereas the InvalidPassword kind becomes WrongPassword whatever its text.
TEST(ErrorFromZip, PasswordTextsBecomeTheirOwnAlternatives) {
    EXPECT_TRUE(Error::from(zip::Error::unsupported(std::string(zip::PASSWORD_REQUIRED)))
                    .is<Error::PasswordRequired>());
    EXPECT_TRUE(Error::from(zip::Error::invalid_password()).is<Error::WrongPassword>());
    EXPECT_TRUE(Error::from(zip::Error{zip::ErrorKind::InvalidPassword, "other text", 0})
                    .is<Error::WrongPassword>());

    // Everything else stays a ZIP error, carried unchanged.
    const std::vector<zip::Error> kept = {
        zip::Error::unsupported("Password required to decrypt file "),
        zip::Error::unsupported("password required to decrypt file"),
        zip::Error::unsupported("compression method 99"),
        zip::Error::invalid("Password required to decrypt file"),  // the text alone is not enough
        zip::Error::io(EACCES, "Permission denied"),
        zip::Error::not_found("a.txt"),
        zip::Error{zip::ErrorKind::TooLarge, "member", 0},
    };
    // The near misses matter most: a trailing space, a lower-case first letter, or the right text
    // under the invalid kind must each remain a ZIP error.
    for (const auto& original : kept) {
        SCOPED_TRACE(original.display());
        const Error e = Error::from(original);
        const auto* z = e.get<Error::Zip>();
        // Has to be an ASSERT, since the lines below dereference z; a null here means the error
        // became another alternative.
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(z->error.kind, original.kind);
        EXPECT_EQ(z->error.text, original.text);
        EXPECT_EQ(z->error.os_error, original.os_error);
        EXPECT_EQ(e.fmt_in(true), "ZIP error: " + original.display());
    }
    // The loop builds its expected text from display() itself, so this literal is what pins the
    // actual wording.
    EXPECT_EQ(Error::from(zip::Error::unsupported("compression method 99")).fmt_in(true),
              "ZIP error: unsupported Zip archive: compression method 99");
}

// Codes 11 to 25 and 1000 have their own texts, and any other code tested gets "unrar failure".
// The rows for 10, 26 and 999 sit just outside the known codes, and 0 and -1 cover zero and
// negative input. The map keeps one entry per code, so a repeated code would be dropped silently.
TEST(UnrarError, CodeTextsAndDisplay) {
    const std::map<std::int32_t, std::string> texts = {
        {11, "out of memory"},         {12, "bad data"},         {13, "bad archive"},
        {14, "unknown format"},        {15, "cannot open file"}, {16, "cannot create file"},
        {17, "cannot close file"},     {18, "cannot read file"}, {19, "cannot write file"},
        {20, "buffer too small"},      {21, "unknown error"},    {22, "password required"},
        {23, "reference error"},       {24, "bad password"},     {25, "dictionary too large"},
        {1000, "next volume missing"}, {0, "unrar failure"},     {1, "unrar failure"},
        {10, "unrar failure"},         {26, "unrar failure"},    {999, "unrar failure"},
        {-1, "unrar failure"},
    };
    for (const auto& [code, text] : texts) {
        SCOPED_TRACE(code);
        const unrar_sys::UnrarError e{code};
        EXPECT_EQ(e.text(), text);
        EXPECT_EQ(e.display(), "unrar error " + std::to_string(code) + ": " + text);
    }
    EXPECT_EQ(unrar_sys::UnrarError{24}.display(), "unrar error 24: bad password");
    // Ties the named constant to the value 1000, which the table uses only as a bare number.
    EXPECT_EQ(unrar_sys::UnrarError{unrar_sys::MISSING_VOLUME_CODE}.display(),
              "unrar error 1000: next volume missing");
    EXPECT_EQ(unrar_sys::UnrarError{7}.display(), "unrar error 7: unrar failure");
}
