/*
 * Pins the two answers a finished run gives to the outside: the short name for an exit code, and
 * the code plus English text that an engine error turns into. Both tests walk a table of inputs
 * and expected results. The second feeds each error through the conversion with two different
 * default codes and also records which variant alternatives it has met. Its texts compare equal
 * only if the language variable was set during static initialisation, before the engine produced
 * any message.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "exit.hpp"
#include "quorvel/i18n.hpp"

using quorvel::Error;
using tolmo::exit::Failure;

namespace {

// The engine fixes its message language on first use; make it English before any test runs.
const bool english_messages = [] { return ::setenv("QUORVEL_LANG", "en", 1) == 0; }();

constexpr std::uint64_t MiB = 1024 * 1024;

}  // namespace

TEST(ExitName, EveryCodeAndTheFallback) {
    struct Case {
        std::int32_t code;
        std::string name;
    };
    // The codes 256 and -1 guard against narrowing to a byte: cut to eight bits they would become
    // 0 and 255 and come back as "success" and "user_break" instead of "error".
    const std::vector<Case> cases = {
        {0, "success"},     {1, "warning"},       {2, "fatal"},        {3, "crc_error"},
        {5, "write_error"}, {6, "open_error"},    {7, "user_error"},   {9, "create_error"},
        {10, "no_files"},   {11, "bad_password"}, {255, "user_break"}, {4, "error"},
        {8, "error"},       {12, "error"},        {254, "error"},      {256, "error"},
        {-1, "error"},      {1000, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(tolmo::exit::name(c.code), c.name);
    }
}

TEST(FailureEngine, CodeAndMessageForEveryAlternative) {
    ASSERT_TRUE(english_messages);
    ASSERT_TRUE(quorvel::i18n::lang());
    struct Case {
        Error error;
        std::optional<std::int32_t> code;  // none: the caller's default
        std::string message;
    };
    // The code can depend on the payload as well as the kind: an I/O error with ENOENT gives 6,
    // while EACCES leaves the default in place.
    const std::vector<Case> cases = {
        {Error::io(ENOENT), 6, "File error: No such file or directory"},
        {Error::io(EACCES), {}, "File error: Permission denied"},
        {Error::io("cancelled"), {}, "File error: cancelled"},  // stays I/O until a format maps it
        {Error::io("a volume ended early", ENOSPC), {}, "File error: a volume ended early"},
        {Error::Unrecognised{}, 6, "Unrecognised archive format"},
        {Error::Unsupported{"LZMS"}, 2, "Unsupported format or feature: LZMS"},
        {Error::Zip{zip::Error::invalid("truncated")},
         {},
         "ZIP error: invalid Zip archive: truncated"},
        {Error::SevenZ{"bad header"}, {}, "7z error: bad header"},
        {Error::Rar{unrar_sys::UnrarError{13}}, {}, "RAR error: unrar error 13: bad archive"},
        {Error::PasswordRequired{}, 11,
         "The archive is encrypted and needs a password; give the password with -p<password>"},
        {Error::WrongPassword{}, 11, "Wrong password"},
        {Error::MissingVolume{"/x/set.zip.002"}, 6,
         "Volume set.zip.002 is missing; keep all the volumes in one folder"},
        {Error::Cancelled{}, 255, "Cancelled"},
        {Error::UnsafePath{"/abs"}, {}, "Refused an unsafe path in the archive: /abs"},
        {Error::NoSpace{MiB, 0},
         {},
         "Extracting needs about 1.0 MB but the destination has only 0 B free; make room or "
         "choose another folder"},
        {Error::Bomb{1024 * MiB, MiB},
         {},
         "The archive is 1.0 MB but claims to unpack to 1.0 GB (a ratio above 1024:1); it looks "
         "like a decompression bomb and was refused"},
        {Error::TooLarge{3 * MiB, 2 * MiB},
         {},
         "The archive claims to unpack to about 3.0 MB, over the allowed limit of 2.0 MB; refused"},
        {Error::DecoderMemory{MiB, 1024},
         {},
         "Unpacking this archive needs 1.0 MB of decoder memory; this machine allows at most 1.0 "
         "KB "
         "(3/4 of physical memory, 4 GB at most); refused"},
        {Error::Message{"something odd"}, {}, "something odd"},
        {Error::Output{EPIPE, "Broken pipe"}, 5, "Broken pipe"},
    };
    // One flag per alternative, sized from the variant itself, so a newly added alternative
    // without a row above fails the last loop.
    bool seen[std::variant_size_v<Error::Variant>] = {};
    for (const auto& c : cases) {
        seen[c.error.value.index()] = true;
        // Neither 3 nor 9 is a fixed code in the table, so a fixed code is told apart from a
        // passed-through default: ENOENT must give 6 both times, EACCES 3 and then 9.
        for (const std::int32_t fallback : {3, 9}) {
            SCOPED_TRACE(c.message + " / default " + std::to_string(fallback));
            const Failure f = Failure::engine(c.error, fallback);
            EXPECT_EQ(f.code, c.code.value_or(fallback));
            EXPECT_EQ(f.message, c.message);
        }
    }
    for (std::size_t i = 0; i < std::size(seen); ++i) EXPECT_TRUE(seen[i]) << "alternative " << i;
}
