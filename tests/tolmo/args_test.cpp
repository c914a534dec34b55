// The command-line parser: command words, switches, positional arguments, list files, help
// texts and the password prompt.
#include "args.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "tolmo.hpp"

namespace {

namespace fs = std::filesystem;
using tolmo::args::Command;
using tolmo::args::MessageLevel;
using tolmo::args::Options;
using tolmo::args::OverwriteMode;
using tolmo::args::PathMode;

// Takes its list by value so the tests can pass braced lists. The first element is the command
// word, with no program name before it, and an empty list is valid input that asks for help.
tolmo::exit::Outcome<Options> parse(std::vector<std::string> arguments) {
    return tolmo::args::parse(arguments);
}

// Brackets around each argument make empty ones and inner spaces visible in a trace: {"l", ""}
// becomes "[l][]".
std::string joined(const std::vector<std::string>& arguments) {
    std::string out;
    for (const auto& a : arguments) out += "[" + a + "]";
    return out;
}

// Options of "l a.zip" plus the given arguments, or the parse failure.
tolmo::exit::Outcome<Options> listed(const std::vector<std::string>& extra) {
    // The extra arguments follow a complete command and archive name, so a failure comes from them
    // and not from an archive that was not given.
    std::vector<std::string> arguments{"l", "a.zip"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return parse(arguments);
}

// The base for expected results. Fields not set here keep the defaults of Options, so a test
// states just the difference its switches make.
Options plain_list() {
    Options o;
    o.command = Command::List;
    o.command_word = "l";
    o.archive = "a.zip";
    return o;
}

// Each case parses its switches behind "l a.zip" and compares the result with plain_list() as
// changed by the case's own function. A switch that is accepted and ignored has an empty function,
// so its result must equal the plain list.
TEST(ArgsSwitches, AcceptedSwitchesSetExactlyTheirField) {
    struct Case {
        std::vector<std::string> switches;
        // A plain function pointer, which lambdas convert to as long as they capture nothing. A
        // case that needs a captured value would not compile here.
        void (*expect)(Options&);
    };
    // Switch names match in either letter case, but values differ: a password or mask keeps its
    // case (-PSecret gives "Secret"), while a format is lowered (-afZIP gives "zip"). When -o, -p
    // or -af is repeated, the later one wins, and -p- takes back an earlier password. An empty
    // password is a value of its own, distinct from none. Levels 0 to 5 become 0, 1, 3, 5, 7 and
    // 9, so -m2 is stored as 3.
    const Case cases[] = {
        {{"-r"}, [](Options& o) { o.recurse = true; }},
        {{"-R0"}, [](Options& o) { o.recurse = true; }},
        {{"-r", "-r-"}, [](Options&) {}},
        {{"-t"}, [](Options& o) { o.test = true; }},
        {{"-y"},
         [](Options& o) {
             // Alone, -y also chooses overwriting. The next two cases show that an explicit -o-
             // wins over it in either order, so -y may fill in the overwrite mode but must not
             // replace one already given.
             o.yes = true;
             o.overwrite = OverwriteMode::Overwrite;
         }},
        {{"-o-", "-y"},
         [](Options& o) {
             o.yes = true;
             o.overwrite = OverwriteMode::Skip;
         }},
        {{"-y", "-o-"},
         [](Options& o) {
             o.yes = true;
             o.overwrite = OverwriteMode::Skip;
         }},
        {{"-o+"}, [](Options& o) { o.overwrite = OverwriteMode::Overwrite; }},
        {{"-o+", "-o-"}, [](Options& o) { o.overwrite = OverwriteMode::Skip; }},
        {{"-OR"}, [](Options& o) { o.overwrite = OverwriteMode::Rename; }},
        {{"-ep"}, [](Options& o) { o.paths = PathMode::NameOnly; }},
        {{"-ep1"}, [](Options& o) { o.paths = PathMode::Relative; }},
        {{"-ep2"}, [](Options& o) { o.paths = PathMode::Full; }},
        {{"-EP3"}, [](Options& o) { o.paths = PathMode::Full; }},
        {{"-ep4"}, [](Options& o) { o.paths = PathMode::Full; }},
        {{"-ad"}, [](Options& o) { o.archive_folder = true; }},
        {{"-ad1"}, [](Options& o) { o.archive_folder = true; }},
        {{"-AD2"}, [](Options& o) { o.archive_folder = true; }},
        {{"-df"}, [](Options& o) { o.delete_sources = true; }},
        {{"-sfx"}, [](Options& o) { o.sfx = true; }},
        {{"-idq"}, [](Options& o) { o.messages = MessageLevel::Quiet; }},
        {{"-idq", "-INUL"}, [](Options& o) { o.messages = MessageLevel::Silent; }},
        {{"-Json"}, [](Options& o) { o.json = true; }},
        {{"-pSecret"}, [](Options& o) { o.password = "Secret"; }},
        {{"-PSecret"}, [](Options& o) { o.password = "Secret"; }},
        {{"-HPMixed"}, [](Options& o) { o.password = "Mixed"; }},
        {{"-hp"}, [](Options& o) { o.password = ""; }},
        {{"-p"}, [](Options& o) { o.password = ""; }},
        {{"-pa", "-pb"}, [](Options& o) { o.password = "b"; }},
        {{"-pa", "-p"}, [](Options& o) { o.password = ""; }},
        {{"-pa", "-p-"}, [](Options&) {}},
        {{"-p-x"}, [](Options& o) { o.password = "-x"; }},
        {{"-phelp"}, [](Options& o) { o.password = "help"; }},
        {{"-m0"}, [](Options& o) { o.level = 0; }},
        {{"-m1"}, [](Options& o) { o.level = 1; }},
        {{"-m2"}, [](Options& o) { o.level = 3; }},
        {{"-M3"}, [](Options& o) { o.level = 5; }},
        {{"-m4"}, [](Options& o) { o.level = 7; }},
        {{"-m5"}, [](Options& o) { o.level = 9; }},
        {{"-nA*.txt", "-Nb"},
         [](Options& o) {
             // Repeated masks add up in command-line order, unlike -af or -p, where the last one
             // replaces the others.
             o.include = {"A*.txt", "b"};
         }},
        {{"-x*.tmp", "-X-"},
         [](Options& o) {
             // Here "-" is an ordinary mask. The trailing dash that switches off -r- and -p- has
             // no such meaning after -x.
             o.exclude = {"*.tmp", "-"};
         }},
        {{"-afZIP"}, [](Options& o) { o.format = "zip"; }},
        {{"-aftar.zst"}, [](Options& o) { o.format = "tar.zst"; }},
        {{"-af7z", "-aftgz"}, [](Options& o) { o.format = "tgz"; }},
        {{"-V100m"}, [](Options& o) { o.volume_size = 104857600; }},
        // Accepted and ignored.
        {{"-ma5", "-md64m", "-mt4", "-mc16", "-mse", "-s",    "-s2",   "-ri1",   "-dh",   "-dw",
          "-ow",  "-oh",    "-ol",  "-oi",   "-os",  "-cfg-", "-sc",   "-ierr",  "-ilog", "-tl",
          "-ts",  "-idc",   "-idp", "-idn",  "-ids", "-id",   "-isnd", "-iver",  "-ioff", "-kb",
          "-ai",  "-ht",    "-qo",  "-c-",   "-cl",  "-cu",   "-en",   "-w/tmp", "-SCUL"},
         [](Options&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.switches));
        // Built anew for each case, since the case's function changes it in place.
        Options want = plain_list();
        c.expect(want);
        auto got = listed(c.switches);
        // A failed parse ends the whole test here, because the next line reads the value, which
        // exists only on success.
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_TRUE(*got == want);
    }
}

TEST(ArgsSwitches, RefusedSwitchesFailWithTheirMessage) {
    // Shared by the two -af messages. These are compared in full, so the order and spacing of the
    // names count too.
    const std::string formats =
        "zip, 7z, tar, tgz, tar.gz, tbz, tar.bz2, txz, tar.xz, tzst, tar.zst";
    // Most messages name the switch in lower case and without its value: -RR, -rr5% and -rrx all
    // report "-rr". The exceptions keep it: -afRAR reports "-afrar", and -sfxMy.sfx is repeated as
    // typed. -md and -mc without a value fall through to the level check, although -md64m and
    // -mc16 are accepted and ignored.
    const std::pair<std::string, std::string> cases[] = {
        {"-m6", "-m6: the compression level must be 0..5"},
        {"-MA", "-ma: the compression level must be 0..5"},
        {"-md", "-md: the compression level must be 0..5"},
        {"-mc", "-mc: the compression level must be 0..5"},
        {"-Ms", "-ms: the compression level must be 0..5"},
        {"-afRAR", "-afrar: unknown format; one of " + formats},
        {"-af", "-af: unknown format; one of " + formats},
        {"-sfxMy.sfx",
         "-sfxMy.sfx: SFX modules cannot be chosen; -sfx uses Quorvel's own "
         "self-extractor"},
        {"-RR", "-rr: recovery records are a RAR feature; Quorvel does not write RAR"},
        {"-rr5%", "-rr: recovery records are a RAR feature; Quorvel does not write RAR"},
        {"-rrx", "-rr: recovery records are a RAR feature; Quorvel does not write RAR"},
        {"-rv3", "-rv: recovery volumes are a RAR feature; Quorvel does not write RAR"},
        {"-K", "-k: archive locking is a RAR feature"},
        {"-z", "-z: archive comments are not supported"},
        {"-zcomment.txt", "-z: archive comments are not supported"},
        {"-agYYMMDD", "-ag: date-named archives are not supported"},
        {"-ao", "-ao: selecting by the Archive attribute is not supported"},
        {"-ac", "-ac: clearing the Archive attribute is not supported"},
        {"-ta20200101", "-ta: time filters are not supported"},
        {"-tb", "-tb: time filters are not supported"},
        {"-tn1h", "-tn: time filters are not supported"},
        {"-to", "-to: time filters are not supported"},
        {"-dr", "-dr: deleting to the Recycle Bin is not supported; use -df"},
        {"-e", "-e: attribute filters are not supported"},
        {"-e32", "-e: attribute filters are not supported"},
        {"-u", "-u: use the u command instead of the -u switch"},
        {"-F", "-f: use the f command instead of the -f switch"},
        {"-v", "-v: give the volume size, e.g. -v100m (size autodetection is not supported)"},
        {"-v0", "-v0: not a size"},
    };
    for (const auto& [arg, message] : cases) {
        SCOPED_TRACE(arg);
        auto got = listed({arg});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, message);
        // Refused and unknown switches share code 7. A list file that cannot be read gives 6
        // instead, even when it is named through -n or -x.
        EXPECT_EQ(got.error().code, 7);
    }
    // Near misses of accepted or refused switches are unknown switches, named as typed.
    for (std::string arg : {"-ep5", "-x", "-n", "-vm", "-o", "-Bogus", "-kx", "-uu", "-ff", "-sfX-",
                            "-r5", "-h5", "-jsonx", "-v.5M"}) {
        SCOPED_TRACE(arg);
        auto got = listed({arg});
        ASSERT_FALSE(got);
        // The one entry of this list that is not reported as unknown: everything after -sfx, even
        // a lone dash, is taken as a module name. The message keeps the typed capital.
        if (arg == "-sfX-") {
            EXPECT_EQ(got.error().message,
                      "-sfX-: SFX modules cannot be chosen; -sfx uses "
                      "Quorvel's own self-extractor");
        } else {
            EXPECT_EQ(got.error().message,
                      "unknown switch " + arg + ". Run \"tolmo -?\" for the list of switches");
        }
        EXPECT_EQ(got.error().code, 7);
    }
    // Only the first failing switch is reported.
    auto got = listed({"-k", "-z"});
    ASSERT_FALSE(got);
    // Either switch would fail alone, so getting the text for -k shows that parsing stops at the
    // leftmost failure.
    EXPECT_EQ(got.error().message, "-k: archive locking is a RAR feature");
}

// The text is passed without its dash. For v and e, the character right after the letter decides:
// none or a digit matches ("v", "v9x", "e5"), another letter does not ("vm", "ep1"), whatever
// follows later. The letter z takes any text after it, and x does not match even when bare. This
// is what keeps -kb and -ep from being refused as -k and -e.
TEST(ArgsSwitches, SwitchIs) {
    struct Case {
        std::string_view s;
        char letter;
        bool is;
    } cases[] = {
        {"v", 'v', true},  {"v1", 'v', true},  {"v9x", 'v', true}, {"vm", 'v', false},
        {"k", 'k', true},  {"kb", 'k', false}, {"u", 'u', true},   {"uu", 'u', false},
        {"f", 'f', true},  {"z", 'z', true},   {"zx", 'z', true},  {"e", 'e', true},
        {"e5", 'e', true}, {"ep", 'e', false}, {"en", 'e', false}, {"ep1", 'e', false},
        {"x", 'x', false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tolmo::args::switch_is(c.s, c.letter), c.is) << c.s << " " << c.letter;
}

TEST(ArgsVolumes, SizesUnitsAndRounding) {
    // The largest value volume_size can hold. A number too big for it is clamped to this value
    // instead of wrapping round to a small one.
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    // Lower-case units are powers of 1024 and upper-case ones powers of 1000, except that b and B
    // both mean bytes. With no unit the number counts thousands: "100" is 100 * 1000 = 100000.
    // Fractions are multiplied first and then rounded to the nearest byte: "1.5g" is 1.5 *
    // 1073741824 = 1610612736, and "65536.5b" becomes 65537 while "65536.49b" becomes 65536. The
    // smallest size accepted is exactly 65536, as "64k" and "0.0625m" show.
    const std::pair<std::string, std::uint64_t> sizes[] = {
        {"100m", 104857600},   {"100", 100000},     {"1.5g", 1610612736},
        {"64k", 65536},        {"65536b", 65536},   {"65536B", 65536},
        {"100K", 100000},      {"1M", 1000000},     {"2G", 2000000000},
        {"1t", 1099511627776}, {"1.M", 1000000},    {"1T", 1000000000000},
        {"0.5m", 524288},      {"65536.5b", 65537}, {"65536.49b", 65536},
        {"0.0625m", 65536},    {"4g", 4294967296},  {"99999999999999999999999999T", MAX},
    };
    for (const auto& [value, bytes] : sizes) {
        SCOPED_TRACE(value);
        auto got = listed({"-v" + value});
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->volume_size, bytes);
    }
    // The limit applies to the computed bytes: "64" means 64000 and "1K" means 1000, both under
    // 65536. A size that rounds to zero bytes is "not a size" rather than too small. The unit is
    // one letter, so "100mb" fails, and "1e9" is read as 1 with the unit "e9", not as an exponent.
    // The last case has 401 digits, which is beyond the range of a double, and is refused instead
    // of clamped.
    const std::pair<std::string, std::string> refused[] = {
        {"64", "-v64: a volume must be at least 64 KB"},
        {"65535b", "-v65535b: a volume must be at least 64 KB"},
        {"1K", "-v1K: a volume must be at least 64 KB"},
        {"100mb", "-v100mb: unknown size unit; use b, k, K, m, M, g, G, t or T"},
        {"100x", "-v100x: unknown size unit; use b, k, K, m, M, g, G, t or T"},
        {"1e9", "-v1e9: unknown size unit; use b, k, K, m, M, g, G, t or T"},
        {"1.2.3m", "-v1.2.3m: not a size"},
        {"0.0000001b", "-v0.0000001b: not a size"},
        {"0", "-v0: not a size"},
        {"1" + std::string(400, '0'), "-v1" + std::string(400, '0') + ": not a size"},
    };
    for (const auto& [value, message] : refused) {
        SCOPED_TRACE(value);
        auto got = listed({"-v" + value});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, message);
        EXPECT_EQ(got.error().code, 7);
    }
    // The same size twice, however written, is one size; two sizes are refused.
    auto same = listed({"-v100m", "-v104857600b"});
    ASSERT_TRUE(same);
    // 100 * 1048576 = 104857600, so the two spellings agree once converted. The comparison is
    // between byte counts, not between the texts.
    EXPECT_EQ(same->volume_size, 104857600u);
    auto two = listed({"-v100m", "-v200m"});
    // A second, different size is an error, whereas a second -af simply replaces the first.
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message,
              "-v: one volume size only; volumes of different sizes are not supported");
}

TEST(ArgsCommands, CommandWords) {
    // Words match in either letter case, and each v form gives the same command as its l form. The
    // trailing a of "lta" and "vta" adds nothing to the command.
    const std::pair<std::string, Command> cases[] = {
        {"l", Command::List},
        {"V", Command::List},
        {"lt", Command::ListTechnical},
        {"VT", Command::ListTechnical},
        {"lta", Command::ListTechnical},
        {"vta", Command::ListTechnical},
        {"lb", Command::ListBare},
        {"vb", Command::ListBare},
        {"a", Command::Add},
        {"M", Command::Move},
        {"u", Command::Update},
        {"f", Command::Freshen},
        {"x", Command::Extract},
        {"E", Command::ExtractFlat},
        {"t", Command::Test},
        {"d", Command::Delete},
        {"p", Command::Print},
        {"r", Command::Repair},
    };
    // Runs parallel to the table above: entry i is the short name of cases[i]. The loop takes its
    // length from cases alone, so a new case needs a name at the same position here, or the loop
    // would read past the end.
    const std::string_view short_names[] = {"l", "l", "lt", "lt", "lt", "lt", "lb", "lb", "a",
                                            "m", "u", "f",  "x",  "e",  "t",  "d",  "p",  "r"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& [word, command] = cases[i];
        auto got = parse({word, "a.zip"});
        ASSERT_TRUE(got) << word;
        EXPECT_EQ(got->command, command) << word;
        // The word is kept as typed, so "VT" stays "VT" while its short name is "lt". Error
        // messages use the typed form, and help topics use the short one.
        EXPECT_EQ(got->command_word, word);
        EXPECT_EQ(tolmo::args::short_name(command), short_names[i]) << word;
    }
    // Checked apart from the table because "help a.zip" would take a.zip as a topic, not as an
    // archive.
    EXPECT_EQ(tolmo::args::short_name(Command::Help), "help");
}

TEST(ArgsCommands, RefusedAndUnknownWords) {
    // The first argument is the command word whatever it looks like, so -json and -y fail here as
    // commands although they are valid switches later on. Unknown words are quoted in lower case
    // ("Zap" as "zap"), and an empty word is quoted as it is.
    const std::pair<std::string, std::string> cases[] = {
        {"c", "archive comments are not supported"},
        {"CW", "archive comments are not supported"},
        {"i", "the i (find string) command is not supported"},
        {"k", "archive locking is a RAR feature and is not supported"},
        {"s", "self-extracting archives are not supported"},
        {"Rn", "the rn (rename) command is not supported"},
        {"rr", "recovery records are a RAR feature and are not supported"},
        {"rv", "recovery records are a RAR feature and are not supported"},
        {"ch", "the ch command is not supported; use a or u"},
        {"Zap", "unknown command \"zap\". Run \"tolmo -?\" for the list of commands"},
        {"-json", "unknown command \"-json\". Run \"tolmo -?\" for the list of commands"},
        {"-y", "unknown command \"-y\". Run \"tolmo -?\" for the list of commands"},
        {"", "unknown command \"\". Run \"tolmo -?\" for the list of commands"},
    };
    for (const auto& [word, message] : cases) {
        // An archive name is supplied so that the word itself is the reason for the failure.
        auto got = parse({word, "a.zip"});
        ASSERT_FALSE(got) << word;
        EXPECT_EQ(got.error().message, message);
        EXPECT_EQ(got.error().code, 7);
    }
}

TEST(ArgsCommands, HelpRequests) {
    // No topic means the general usage. A topic given as an argument is lowered but keeps its
    // dashes ("--LT" gives "--lt"), because help_text strips them. A topic taken from a command is
    // its short name, so "vta -H" asks for "lt", a page that exists, where "lta" has none.
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> topic;
    } cases[] = {
        {{}, std::nullopt},
        {{"?"}, std::nullopt},
        {{"HELP"}, std::nullopt},
        {{"-?"}, std::nullopt},
        {{"/?"}, std::nullopt},
        {{"-h"}, std::nullopt},
        {{"-Help"}, std::nullopt},
        {{"--help"}, std::nullopt},
        // The help word takes the next argument as its topic and parses nothing else.
        {{"help", "X", "-bogus"}, "x"},
        {{"-?", "--LT"}, "--lt"},
        // -?, -h and -help after a command ask for that command's help; no archive needed.
        {{"x", "-?"}, "x"},
        {{"vta", "-H"}, "lt"},
        {{"a", "a.zip", "-help", "-json"}, "a"},
        {{"e", "-?", "-help", "-y"}, "e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        auto got = parse(c.arguments);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->command, Command::Help);
        EXPECT_EQ(got->help_topic, c.topic);
    }
    // The remaining switches are still parsed after -?.
    auto bad = parse({"x", "-?", "-bogus"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "unknown switch -bogus. Run \"tolmo -?\" for the list of switches");
}

// The first name is the archive, even when it ends in a slash or starts with "@". A last name
// ending in "/" or "\" becomes the destination, but just for x and e: l and t keep it as a member
// name. The same name in front of another one is a member too.
TEST(ArgsPositional, ArchiveMembersDestinationAndDoubleDash) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> archive;
        std::vector<std::string> files;
        // Keeps its closing slash or backslash as typed, and stays unset when the last name has
        // none.
        std::optional<std::string> destination;
    } cases[] = {
        {{"x", "a.zip", "docs/"}, "a.zip", {}, "docs/"},
        {{"e", "a.zip", "f1", "out\\"}, "a.zip", {"f1"}, "out\\"},
        {{"l", "a.zip", "docs/"}, "a.zip", {"docs/"}, std::nullopt},
        {{"t", "a.zip", "docs\\"}, "a.zip", {"docs\\"}, std::nullopt},
        {{"x", "a.zip", "docs/", "f"}, "a.zip", {"docs/", "f"}, std::nullopt},
        {{"x", "docs/"}, "docs/", {}, std::nullopt},
        {{"x", "a.zip", "-y", "--", "-y", "--", "-p"}, "a.zip", {"-y", "--", "-p"}, std::nullopt},
        {{"x", "--", "-o+", "out/"}, "-o+", {}, "out/"},
        {{"l", "-", "", "a"}, "-", {"", "a"}, std::nullopt},
        {{"l", "@not-a-list"}, "@not-a-list", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        auto got = parse(c.arguments);
        ASSERT_TRUE(got) << got.error().message;
        // After the first "--", a second one is an ordinary name, but the rule for a trailing
        // slash still holds: "-- -o+ out/" gives the archive "-o+" and the destination "out/". A
        // lone "-" and an empty argument count as names, not as switches.
        EXPECT_EQ(got->archive, c.archive);
        EXPECT_EQ(got->files, c.files);
        EXPECT_EQ(got->destination, c.destination);
    }
    // Switches after "--" are names, so x a.zip -- -y sets nothing.
    auto after = parse({"x", "a.zip", "--", "-y"});
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->yes);
    // Keep is the value left when neither -y nor an -o switch was parsed.
    EXPECT_EQ(after->overwrite, OverwriteMode::Keep);

    // The first pair spells out its type because the loop deduces the type of the whole list from
    // it. Bare braces alone would give it nothing to deduce.
    for (const auto& [arguments, word] :
         {std::pair<std::vector<std::string>, std::string>{{"x"}, "x"},
          {{"X", "-y"}, "X"},
          {{"lT", "--"}, "lT"}}) {
        auto got = parse(arguments);
        ASSERT_FALSE(got) << word;
        // The word appears as typed ("lT"), unlike an unknown command, which is shown in lower
        // case. A "--" with nothing after it does not count as an archive.
        EXPECT_EQ(got.error().message,
                  word + ": no archive name given. Run \"tolmo -?\" for usage");
        EXPECT_EQ(got.error().code, 7);
    }
}

// Gives each test its own temporary folder for list files and removes it afterwards.
class ArgsListFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tolmo-args-XXXXXX").string();
        // mkdtemp replaces the X's inside the buffer it is given, so it needs writable data, and
        // the folder's real name can be read from pattern only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // With an error code, a failed removal is ignored instead of throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        // Binary mode writes "\r\n" and the other bytes unchanged. The stream is a temporary that
        // closes at the end of this statement, so the content is in the file before the path is
        // returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    fs::path dir_;
};

TEST_F(ArgsListFiles, TrimsAndDropsBlankLines) {
    // Byte order marks at the start of the file are dropped, even two in a row, but one at the
    // start of a later line belongs to the name. Trimming covers Unicode spaces (U+3000 and
    // U+00A0) as well as ASCII ones, and the space inside "b c.txt" stays. When adding lines, mind
    // that a \x escape swallows every hex digit after it, so a name that starts with a to f needs
    // a literal of its own.
    const std::string list =
        write("list.txt",
              "\xEF\xBB\xBF\xEF\xBB\xBF  a.txt\r\n\r\n\tb c.txt \n\xE3\x80\x80wide\xE3\x80\x80\r\n"
              "\xC2\xA0nbsp\xC2\xA0\n   \n\xEF\xBB\xBFkept-bom\nlast\r");
    const std::vector<std::string> entries = {
        "a.txt", "b c.txt", "wide", "nbsp", "\xEF\xBB\xBFkept-bom", "last"};
    auto read = tolmo::args::read_list(list);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, entries);

    // Positional list files keep command-line order; -n@ and -x@ fill the masks.
    auto got = parse({"a", "arc.zip", "one", "@" + list, "two", "-n@" + list, "-x@" + list});
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> files{"one"};
    // The list is expanded where it stood: "one", its six entries, then "two", eight names in all.
    files.insert(files.end(), entries.begin(), entries.end());
    files.push_back("two");
    EXPECT_EQ(got->files, files);
    EXPECT_EQ(got->include, entries);
    EXPECT_EQ(got->exclude, entries);

    // A list with nothing but a byte order mark and blank lines is valid and yields no names.
    auto empty = tolmo::args::read_list(write("empty.txt", "\xEF\xBB\xBF\r\n \n"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // push_masks appends to what is there. An empty value succeeds and adds nothing, and the list
    // adds its six entries, so 1 + 6 = 7. The parser refuses a bare -n or -x as an unknown switch,
    // so the empty value is tried here directly.
    std::vector<std::string> masks{"keep"};
    ASSERT_TRUE(tolmo::args::push_masks(masks, ""));
    ASSERT_TRUE(tolmo::args::push_masks(masks, "@" + list));
    EXPECT_EQ(masks.size(), 1 + entries.size());
}

TEST_F(ArgsListFiles, UnreadableListFilesAreOpenErrors) {
    const std::string missing = (dir_ / "missing.txt").string();
    // In UTF-8 the byte E9 opens a three-byte sequence, so the line break right after it makes the
    // text invalid.
    const std::string bad_text = write("latin1.txt", "caf\xE9\n");
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{"a", "arc.zip", "@" + missing},
         "cannot read list file " + missing + ": No such file or directory"},
        {{"l", "arc.zip", "-n@" + missing},
         "cannot read list file " + missing + ": No such file or directory"},
        {{"l", "arc.zip", "-x@" + dir_.string()},
         "cannot read list file " + dir_.string() + ": Is a directory"},
        {{"l", "arc.zip", "-n@"}, "cannot read list file : No such file or directory"},
        {{"l", "arc.zip", "@" + bad_text},
         "cannot read list file " + bad_text + ": the file is not valid UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        auto got = parse(c.arguments);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.message);
        // Code 6 holds for every way of naming the list: as a positional argument or through -n@
        // and -x@, with an empty path, a folder or bad text.
        EXPECT_EQ(got.error().code, 6);
    }
}

TEST(ArgsHelp, TopicsAndTemplates) {
    const std::string banner = std::string(tolmo::args::banner());
    EXPECT_EQ(banner, "TOLMO 9.9.9 x64 (Quorvel command line)");

    // All of these ask for the general usage: no topic, an empty one, and the help words with or
    // without leading dashes or a slash.
    for (std::optional<std::string> topic :
         {std::optional<std::string>{}, {""}, {"help"}, {"?"}, {"-?"}, {"/?"}, {"--help"}}) {
        auto text = tolmo::args::help_text(topic);
        ASSERT_TRUE(text) << topic.value_or("(none)");
        EXPECT_TRUE(text->starts_with("\n" + banner + "\n\nUsage:     tolmo <command> "));
        // The general usage ends with a single line break, while the command pages checked below
        // end with a blank line.
        EXPECT_TRUE(text->ends_with("first part\n") && !text->ends_with("\n\n"));
    }

    // Leading dashes and slashes are stripped in any mix, so "-/-x" finds the page of x. The l and
    // v forms, technical and bare ones included, share one page.
    const std::pair<std::string, std::string> titles[] = {
        {"a", "a - Add files to archive"},
        {"d", "d - Delete files from archive"},
        {"e", "e - Extract files without archived paths"},
        {"f", "f - Freshen files in archive"},
        {"l", "l, v - List archive contents"},
        {"v", "l, v - List archive contents"},
        {"lt", "l, v - List archive contents"},
        {"vt", "l, v - List archive contents"},
        {"lb", "l, v - List archive contents"},
        {"-vb", "l, v - List archive contents"},
        {"m", "m - Move to archive"},
        {"p", "p - Print files to stdout"},
        {"r", "r - Repair archive"},
        {"t", "t - Test archive files"},
        {"u", "u - Update files in archive"},
        {"x", "x - Extract files with full path"},
        {"-x", "x - Extract files with full path"},
        {"/x", "x - Extract files with full path"},
        {"--x", "x - Extract files with full path"},
        {"-/-x", "x - Extract files with full path"},
    };
    for (const auto& [topic, title] : titles) {
        auto text = tolmo::args::help_text(topic);
        ASSERT_TRUE(text) << topic;
        EXPECT_TRUE(text->starts_with("\n" + banner + "\n\n" + title + "\n")) << topic;
        EXPECT_TRUE(text->ends_with(".\n\n")) << topic;
    }

    // "lta" is a valid command word but not a help topic. The parser avoids this by handing over
    // the short name "lt".
    for (std::string topic : {"k", "lta", "h", "xx", "-k", "c"}) {
        auto text = tolmo::args::help_text(topic);
        ASSERT_FALSE(text) << topic;
        // Repeats the stripping to work out the quoted word: for "-k" the first other character is
        // at 1, which leaves "k". Each topic in this list needs such a character, as substr would
        // throw without one.
        const std::string shown = topic.substr(topic.find_first_not_of("-/"));
        EXPECT_EQ(text.error().message,
                  "unknown command \"" + shown + "\". Run \"tolmo -?\" for the list of commands");
        EXPECT_EQ(text.error().code, 7);
    }
}

TEST(ArgsHelp, QuotedLinesStandInTheTexts) {
    // Fragments that must occur somewhere in the page; their order is not checked. A leading line
    // break ties a heading to the start of its line.
    const std::pair<std::optional<std::string>, std::vector<std::string>> cases[] = {
        {std::nullopt,
         {"Usage:     tolmo <command> -<switch 1> -<switch N> <archive> <files...>\n",
          "<@listfiles...> <path_to_extract\\>\n",
          "\n<Commands>\n",
          "a       Add files to archive (creates it if missing)\n",
          "d       Delete files from archive\n",
          "e       Extract files without archived paths\n",
          "f       Freshen files in archive (replace with newer originals only)\n",
          "l[t,b]  List archive contents [technical, bare]\n",
          "m       Move to archive (add, then delete the originals)\n",
          "p       Print files to stdout\n",
          "r       Repair archive (ZIP only; writes rebuilt.<name>)\n",
          "t       Test archive files\n",
          "u       Update files in archive (add new and newer files)\n",
          "v[t,b]  Verbosely list archive contents [technical, bare] (same as l)\n",
          "x       Extract files with full path\n",
          "help [<command>]   Show this help, or help for one command\n",
          "\n<Switches>\n",
          "m<0..5> Compression level (0-store, 3-default, 5-maximal)\n",
          "v<size> Create volumes of <size>: name.001, name.002 ... (b, k, K, m, M, g, G;\n",
          "lower case binary, upper case decimal, no unit = thousands of bytes)\n",
          "-ma -md -mt -mc\n",
          "-ms -s -ri -dh -ow -cfg- -sc -ilog -tl -ts -idc -idp -idn -ids",
          "\n<Exit codes>\n",
          "\n<Behaviour notes>\n",
          "\n<Examples>\n"}},
        {"x",
         {"The destination is a last argument ending in \"\\\" (default: current folder).\n",
          "Overwrite: -o+ or -y overwrite, -o- skip, -or rename; with none of these,\n"}},
        {"t", {"Exit code 0: all OK; 3: damaged (the message names the member); 11: wrong or\n"}},
        {"l",
         {"Masks filter members.\n",
          "A 7z with encrypted headers needs -p<password> even to list.\n"}},
        {"d", {"Removes the members matching the names, folders or wildcards given (at least\n"}},
        {"p", {"Writes the content of the matching members to standard output, one after\n"}},
        {"r", {"ZIP only: recovers every intact member of a damaged ZIP into\n"}},
    };
    for (const auto& [topic, lines] : cases) {
        auto text = tolmo::args::help_text(topic);
        ASSERT_TRUE(text);
        for (const auto& line : lines)
            EXPECT_NE(text->find(line), std::string::npos)
                << topic.value_or("usage") << ": " << line;
    }
    // The general usage lists every exit code of the table.
    auto usage = tolmo::args::help_text(std::nullopt);
    // The line break and two spaces before the code and the space after it keep "1" from matching
    // inside "10" or "11". The text is used unchecked because the first case above already
    // asserted the same call.
    for (std::string code : {"0", "1", "2", "3", "5", "6", "7", "9", "10", "11", "255"})
        EXPECT_NE(usage->find("\n  " + code + " "), std::string::npos) << code;
}

TEST(ArgsHelp, PrintHelpWritesTheRightStream) {
    // Each capture must be fetched before the same stream is captured again, so the two halves of
    // this test fetch both streams in between.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(tolmo::args::print_help(std::string("x")), 0);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // The page goes out exactly as help_text returns it, whereas the error below gets a line break
    // after its message.
    EXPECT_EQ(out, *tolmo::args::help_text(std::string("x")));
    EXPECT_EQ(err, "");

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(tolmo::args::print_help(std::string("k")), 7);
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "unknown command \"k\". Run \"tolmo -?\" for the list of commands\n");
}

// Standard input replaced by another descriptor for the duration of a test.
class StdinSwap {
  public:
    // The old descriptor is duplicated in the initializer, before dup2 replaces it. The other way
    // round, the saved copy would already be the new input. The caller keeps ownership of fd.
    explicit StdinSwap(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
    ~StdinSwap() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }

  private:
    // An owned duplicate of the original standard input, put back and then closed by the
    // destructor.
    int saved_;
};

// The same error answers input that is no terminal, an empty line and an interrupted read.
const std::string NO_CONSOLE =
    "-p without a password needs an interactive console; give it as -p<password>";

TEST(ArgsPrompt, RedirectedInputFailsWithoutReadingIt) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Seven bytes fit into the pipe's buffer, so the write returns although nobody is reading yet.
    // Closing the write end next means a read finds the end of input instead of waiting for more.
    ASSERT_EQ(::write(fds[1], "secret\n", 7), 7);
    ::close(fds[1]);
    {
        // The inner scope puts the real standard input back before the rest of the pipe is
        // checked.
        StdinSwap swap(fds[0]);
        auto got = tolmo::args::prompt_password();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, NO_CONSOLE);
        EXPECT_EQ(got.error().code, 7);
    }
    char buffer[16] = {};
    EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 7);  // left for whoever reads next
    ::close(fds[0]);
}

class ArgsPromptTty : public ::testing::Test {
  protected:
    void SetUp() override {
        TH_NEED_TERMINAL();
        // The master end plays keyboard and screen, where the test types and sees the echo. The
        // slave end is the terminal that the prompt reads from.
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        // Carriage returns reach the program as typed, so their stripping shows.
        termios t{};
        ASSERT_EQ(::tcgetattr(slave_, &t), 0);
        // With this flag on, the terminal would turn "\r" into "\n", and "pw\r\n" would arrive as
        // two lines, the second one empty.
        t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
        ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
    }
    void TearDown() override {
        ::close(master_);
        ::close(slave_);
    }
    bool echo_on() const {
        termios t{};
        // Also false when the settings cannot be read, so a broken terminal fails the checks that
        // expect echo.
        return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }
    // Whatever the terminal showed (its echo) since the last call.
    std::string shown() const {
        std::string out;
        char buffer[256];
        pollfd p{master_, POLLIN, 0};
        // A timeout of 0 takes what is already there and returns at once when there is nothing.
        while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Runs the prompt with the given typed input; its result and what it wrote to stderr.
    // The input is typed only once echo is off, as the terminal echoes on arrival.
    std::pair<tolmo::exit::Outcome<std::string>, std::string> prompt(std::string typed) {
        // The prompt blocks until a line arrives, so the typing has to happen in another thread.
        std::thread typist([this, typed] {
            // Empty input types nothing, which leaves the prompt waiting until a signal interrupts
            // it.
            if (typed.empty()) return;
            // If echo is not switched off within ten seconds, the text is typed anyway, so the
            // prompt can return and the test fails on its checks instead of hanging.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (echo_on() && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(::write(master_, typed.data(), typed.size()),
                      static_cast<ssize_t>(typed.size()));
        });
        StdinSwap swap(slave_);
        testing::internal::CaptureStderr();
        auto got = tolmo::args::prompt_password();
        std::string err = testing::internal::GetCapturedStderr();
        // Must come before the return: destroying a thread that has not been joined ends the
        // program.
        typist.join();
        return {std::move(got), std::move(err)};
    }
    // Both descriptors stay -1 until openpty fills them.
    int master_ = -1;
    int slave_ = -1;
};

TEST_F(ArgsPromptTty, ReadsOneLineWithoutEcho) {
    // No expected password means that the prompt must fail, as it does for an empty line.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Typed Secret\n", "Typed Secret"},
        {"pw\r\n", "pw"},
        {"\n", std::nullopt},
    };
    for (const auto& [typed, password] : cases) {
        SCOPED_TRACE(password.value_or("(empty)"));
        ASSERT_TRUE(echo_on());
        auto [got, err] = prompt(typed);
        // The user's own line break is not echoed, so the prompt writes one itself to end its
        // line.
        EXPECT_EQ(err, "Enter password: \n");
        EXPECT_TRUE(echo_on()) << "the terminal was left without echo";
        if (password) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, *password);
            EXPECT_EQ(shown().find(*password), std::string::npos) << "the password was echoed";
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, NO_CONSOLE);
            EXPECT_EQ(got.error().code, 7);
        }
        // Drops the remaining echo, and the flush after it drops unread input, so that neither
        // reaches the next case.
        shown();
        ::tcflush(slave_, TCIFLUSH);
    }
    // Only one line is taken: the next one stays for the command.
    auto [got, err] = prompt("first\nsecond\n");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "first");
    char buffer[16] = {};
    // The seven bytes of "second\n" must still be in the terminal, so the prompt may not buffer
    // input beyond its own line. The zeroed buffer supplies the end of the string for the
    // comparison below.
    EXPECT_EQ(::read(slave_, buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer), "second\n");
}

// Does nothing, but has to exist: a caught signal makes a blocked read return with EINTR, whereas
// the default action of SIGALRM would end the process and an ignored signal would not interrupt
// the read.
void on_alarm(int) {}

TEST_F(ArgsPromptTty, InterruptedReadFailsAndRestoresEcho) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART, as the program installs its handlers
    // Installed before the timer starts, since a first tick without a handler would end the test
    // program.
    ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
    // Repeating, so a tick that lands before the read starts is followed by another.
    itimerval timer{{0, 100000}, {0, 100000}};
    // The first tick comes after 100000 microseconds, a tenth of a second, and the others follow
    // at the same interval.
    ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);

    auto [got, err] = prompt("");

    // A zero timer disarms it. That happens before the old handler returns, so no late tick meets
    // the default action, and before the first ASSERT, which could leave the test with the timer
    // still running.
    itimerval stop{};
    ::setitimer(ITIMER_REAL, &stop, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, NO_CONSOLE);
    EXPECT_EQ(err, "Enter password: \n");
    EXPECT_TRUE(echo_on()) << "the terminal was left without echo";
}

}  // namespace

// Password switches are blanked in the process's own arguments wherever they stand before "--",
// the command word included; other arguments stay as they are.
TEST(ArgsPasswords, HiddenFromTheProcessList) {
    // Each character of a password becomes an x, so the length stays: "-pWord1" turns into
    // "-pxxxxx" and "-pa" into "-px". The letter case of the switch is kept. "-p", "-hp" and "-p-"
    // hold no password, and "-help" is not an -hp switch.
    std::vector<std::string> in = {"tolmo", "-pWord1", "x",   "-HPword2", "-p-", "-help",
                                   "-p",    "-hp",     "-pa", "a.zip",    "--",  "-pkept"};
    const std::vector<std::string> want = {"tolmo", "-pxxxxx", "x",   "-HPxxxxx", "-p-", "-help",
                                           "-p",    "-hp",     "-px", "a.zip",    "--",  "-pkept"};
    std::vector<char*> argv;
    // The pointers lead into the strings' own buffers, which are overwritten in place as a real
    // argv would be. The vector must not grow or change after this, or the pointers would dangle.
    for (auto& a : in) argv.push_back(a.data());
    tolmo::hide_passwords(static_cast<int>(argv.size()), argv.data());
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(std::string(argv[i]), want[i]) << i;
}
