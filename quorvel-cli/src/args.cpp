/*
 * Turns the command line into an Options value and produces the help text and the password prompt.
 * parse matches the first argument against the command words, passes each later dash argument to
 * parse_switch, and sorts the remaining names into archive, destination and files, reading list
 * files on the way. Failures travel back as an Outcome that carries a message and an exit code,
 * and parse itself prints nothing and asks nothing. A bare -p only leaves an empty password in
 * Options; prompt_password is the separate step that reads one from the terminal. print_help
 * writes the text chosen by the topic that parse stored.
 */
#include "args.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "quorvel/error.hpp"
#include "quorvel/utf8.hpp"
#include "run.hpp"

namespace tolmo::args {

namespace {

using quorvel::utf8::ascii_lower;

// The one message for every failure of prompt_password, whatever its cause.
constexpr std::string_view NO_CONSOLE =
    "-p without a password needs an interactive console; give it as -p<password>";

// ---- Command words ---------------------------------------------------------------------------

struct CommandWord {
    // Must be lower case: parse lower-cases the typed word before comparing, so an entry with a
    // capital letter would never match.
    std::string_view word;
    Command command;
};

// Several words may lead to one command. The dashed help spellings belong here because the first
// argument is never read as a switch: "tolmo -y x a.zip" fails with an unknown command "-y".
constexpr CommandWord COMMAND_WORDS[] = {
    {"l", Command::List},
    {"v", Command::List},
    {"lt", Command::ListTechnical},
    {"vt", Command::ListTechnical},
    {"lta", Command::ListTechnical},
    {"vta", Command::ListTechnical},
    {"lb", Command::ListBare},
    {"vb", Command::ListBare},
    {"a", Command::Add},
    {"m", Command::Move},
    {"u", Command::Update},
    {"f", Command::Freshen},
    {"x", Command::Extract},
    {"e", Command::ExtractFlat},
    {"t", Command::Test},
    {"d", Command::Delete},
    {"p", Command::Print},
    {"r", Command::Repair},
    {"?", Command::Help},
    {"help", Command::Help},
    {"-?", Command::Help},
    {"/?", Command::Help},
    {"-h", Command::Help},
    {"-help", Command::Help},
    {"--help", Command::Help},
};

// A word that is recognised only so that the user learns why it is refused, instead of being told
// that it is unknown.
struct Refusal {
    std::string_view name;
    std::string_view message;
};

// Searched only after COMMAND_WORDS gave no match, so a word put in both tables would run as a
// command. Both kinds of failure end with USER_ERROR; only the message differs.
constexpr Refusal REFUSED_WORDS[] = {
    {"c", "archive comments are not supported"},
    {"cw", "archive comments are not supported"},
    {"i", "the i (find string) command is not supported"},
    {"k", "archive locking is a RAR feature and is not supported"},
    {"s", "self-extracting archives are not supported"},
    {"rn", "the rn (rename) command is not supported"},
    {"rr", "recovery records are a RAR feature and are not supported"},
    {"rv", "recovery records are a RAR feature and are not supported"},
    {"ch", "the ch command is not supported; use a or u"},
};

// ---- Switches --------------------------------------------------------------------------------

void help_for_current(Options& o) {
    // A second help switch must keep the first topic. After "a -?" the command is already Help,
    // and taking the short name again would turn the topic "a" into "help".
    if (o.command == Command::Help) return;
    // The name has to be taken before the command is overwritten on the next line. It also folds
    // aliases: "vta -?" stores "lt", which command_help knows.
    o.help_topic = std::string(short_name(o.command));
    o.command = Command::Help;
}

struct ExactSwitch {
    std::string_view s;
    // Returns nothing, so an entry cannot refuse its switch. Switches whose value may be wrong are
    // handled in parse_switch instead.
    void (*apply)(Options&);
};

// Compared as whole strings before parse_switch tries any prefix. That order lets "p-" clear the
// password instead of setting it to "-", and keeps "idq" and "sfx" from being swallowed by the
// ignored prefixes "id" and "s".
constexpr ExactSwitch EXACT_SWITCHES[] = {
    {"?", help_for_current},
    {"h", help_for_current},
    {"r", [](Options& o) { o.recurse = true; }},
    {"t", [](Options& o) { o.test = true; }},
    {"y",
     [](Options& o) {
         o.yes = true;
         // Only the default gives way to -y, so an explicit choice survives in either order: "-o-
         // -y" stays at Skip because of this test, and "-y -o-" ends at Skip because -o- assigns
         // last.
         if (o.overwrite == OverwriteMode::Keep) o.overwrite = OverwriteMode::Overwrite;
     }},
    {"r0", [](Options& o) { o.recurse = true; }},
    {"r-", [](Options& o) { o.recurse = false; }},
    {"o+", [](Options& o) { o.overwrite = OverwriteMode::Overwrite; }},
    {"o-", [](Options& o) { o.overwrite = OverwriteMode::Skip; }},
    {"or", [](Options& o) { o.overwrite = OverwriteMode::Rename; }},
    {"ep", [](Options& o) { o.paths = PathMode::NameOnly; }},
    {"ad", [](Options& o) { o.archive_folder = true; }},
    {"df", [](Options& o) { o.delete_sources = true; }},
    {"p-", [](Options& o) { o.password.reset(); }},
    {"ep1", [](Options& o) { o.paths = PathMode::Relative; }},
    {"ep2", [](Options& o) { o.paths = PathMode::Full; }},
    {"ep3", [](Options& o) { o.paths = PathMode::Full; }},
    {"ep4", [](Options& o) { o.paths = PathMode::Full; }},
    {"ad1", [](Options& o) { o.archive_folder = true; }},
    {"ad2", [](Options& o) { o.archive_folder = true; }},
    {"sfx", [](Options& o) { o.sfx = true; }},
    {"idq", [](Options& o) { o.messages = MessageLevel::Quiet; }},
    {"help", help_for_current},
    {"inul", [](Options& o) { o.messages = MessageLevel::Silent; }},
    {"json", [](Options& o) { o.json = true; }},
};

// The declared size must equal the number of names. A spare slot would hold an empty string, and a
// bare -af would then pass as a known format. The order is also the order shown in the error
// message.
constexpr std::array<std::string_view, 11> FORMATS = {
    "zip", "7z", "tar", "tgz", "tar.gz", "tbz", "tar.bz2", "txz", "tar.xz", "tzst", "tar.zst",
};

// Indexed by the digit of -m, so it needs one entry for each of 0 to 5: -m2 gives level 3, -m3
// gives 5 and -m5 gives 9.
constexpr std::uint8_t LEVELS[] = {0, 1, 3, 5, 7, 9};

// A refused switch matches by prefix (two-letter names) or as a one-letter switch.
struct RefusedSwitch {
    // Also the text shown in the error, so "-zfile.txt" is reported as "-z" without the part that
    // followed.
    std::string_view name;
    char letter;  // 0: prefix match on the name
    std::string_view message;
};

// Checked from top to bottom, and the first hit supplies the message. A letter used here needs its
// own case in switch_is, whose default answers false; without one the entry would never match.
constexpr RefusedSwitch REFUSED_SWITCHES[] = {
    {"rr", 0, "recovery records are a RAR feature; Quorvel does not write RAR"},
    {"rv", 0, "recovery volumes are a RAR feature; Quorvel does not write RAR"},
    {"k", 'k', "archive locking is a RAR feature"},
    {"z", 'z', "archive comments are not supported"},
    {"ag", 0, "date-named archives are not supported"},
    {"ao", 0, "selecting by the Archive attribute is not supported"},
    {"ac", 0, "clearing the Archive attribute is not supported"},
    {"ta", 0, "time filters are not supported"},
    {"tb", 0, "time filters are not supported"},
    {"tn", 0, "time filters are not supported"},
    {"to", 0, "time filters are not supported"},
    {"dr", 0, "deleting to the Recycle Bin is not supported; use -df"},
    {"e", 'e', "attribute filters are not supported"},
    {"u", 'u', "use the u command instead of the -u switch"},
    {"f", 'f', "use the f command instead of the -f switch"},
};

// Switches of other archivers that scripts pass by habit; they change nothing here.
constexpr std::array<std::string_view, 37> IGNORED_PREFIXES = {
    "ma",   "md",   "mt", "mc",   "ms",   "s",  "ri", "dh",  "dw",  "ow",  "oh",  "ol", "oi",
    "os",   "cfg",  "sc", "ierr", "ilog", "tl", "ts", "idc", "idp", "idn", "ids", "id", "isnd",
    "iver", "ioff", "kb", "ai",   "ht",   "qo", "c-", "cl",  "cu",  "en",  "w",
};

exit::Outcome<void> user_error(std::string message) {
    return exit::fail(std::move(message), exit::USER_ERROR);
}

// Takes the text after the v in its typed case, because the case of the unit changes its meaning.
// The options are changed only after all checks have passed.
exit::Outcome<void> volume_size(Options& options, std::string_view value) {
    if (value.empty())
        return user_error(
            "-v: give the volume size, e.g. -v100m (size autodetection is not supported)");
    // Splits "100m" into "100" and "m". Since only digits and dots go into the number, signs,
    // exponents and words such as "inf" land in the unit and are refused there.
    const std::size_t split = value.find_first_not_of("0123456789.");
    const std::string_view number = value.substr(0, split);
    const std::string_view unit = split == std::string_view::npos ? "" : value.substr(split);

    // Zero stands for a unit that was not recognised. It also covers units of more than one
    // character, so "-v100mb" is refused.
    double factor = 0;
    if (unit.empty()) {
        // A number without a unit counts thousands of bytes: "-v100" means 100000 bytes.
        factor = 1000;
    } else if (unit.size() == 1) {
        // Lower case is binary and upper case is decimal: "-v100m" is 104857600 bytes and "-v100M"
        // is 100000000. Only b means the same in both.
        switch (unit[0]) {
            case 'b':
            case 'B':
                factor = 1;
                break;
            case 'k':
                factor = 1024;
                break;
            case 'K':
                factor = 1e3;
                break;
            case 'm':
                factor = 1048576;
                break;
            case 'M':
                factor = 1e6;
                break;
            case 'g':
                factor = 1073741824.0;
                break;
            case 'G':
                factor = 1e9;
                break;
            case 't':
                factor = 1099511627776.0;
                break;
            case 'T':
                factor = 1e12;
                break;
            default:
                break;
        }
    }
    if (factor == 0)
        return user_error(
            fmt::format("-v{}: unknown size unit; use b, k, K, m, M, g, G, t or T", value));

    double parsed = 0;
    const char* end = number.data() + number.size();
    // from_chars stops at the first character it cannot use, so the end pointer must be compared
    // as well: for "1.2.3" it reads 1.2 and stops before the second dot.
    const auto [ptr, ec] = std::from_chars(number.data(), end, parsed);
    // A number too long for a double is as unusable as an unreadable one.
    if (number.empty() || ec != std::errc{} || ptr != end)
        return user_error(fmt::format("-v{}: not a size", value));

    const double size = std::round(parsed * factor);  // halves away from zero
    // The product can overflow to infinity even when the number itself was readable, and "-v0"
    // rounds to 0. Both are reported as no size at all rather than as a volume that is too small.
    if (!std::isfinite(size) || size < 1) return user_error(fmt::format("-v{}: not a size", value));
    // The limit applies to the computed bytes, not to the typed number: "-v64k" is exactly 65536
    // and passes, while "-v65" is 65000 and fails.
    if (size < 65536)
        return user_error(fmt::format("-v{}: a volume must be at least {} KB", value, 64));

    constexpr double LIMIT = 18446744073709551616.0;  // 2^64
    // Converting a double of 2^64 or more to a 64-bit integer is undefined in C++, so such sizes
    // are clamped first. "-v99999999t" is about 1.1e20 bytes and becomes the largest uint64 value.
    const std::uint64_t bytes = size >= LIMIT ? std::numeric_limits<std::uint64_t>::max()
                                              : static_cast<std::uint64_t>(size);
    // Sizes are compared in bytes, so repeating the same size is accepted even in another
    // spelling: "-v100m -v104857600b" passes, "-v100m -v100M" does not.
    if (options.volume_size && *options.volume_size != bytes)
        return user_error("-v: one volume size only; volumes of different sizes are not supported");
    options.volume_size = bytes;
    return {};
}

// ---- Help texts ------------------------------------------------------------------------------

constexpr std::string_view USAGE =
    R"(Usage:     tolmo <command> -<switch 1> -<switch N> <archive> <files...>
           <@listfiles...> <path_to_extract\>

Commands and switches are case-insensitive. Switches may appear anywhere after
the command; "--" ends the switches, so the arguments after it are names even
when they begin with "-".
Writes ZIP, 7z, TAR and its compressed forms (.tar.gz, .tar.bz2, .tar.xz,
.tar.zst), single-file GZip, BZip2, XZ and Zstandard streams, and volumes
name.7z.001, .002 ...
Reads also RAR 4 and 5 (with volumes), ISO 9660/Joliet/Rock Ridge and UDF
images, CAB (stored, MSZIP and LZX; not Quantum), WIM (LZX) and bare .lzma
streams.

<Commands>
  a       Add files to archive (creates it if missing)
  d       Delete files from archive
  e       Extract files without archived paths
  f       Freshen files in archive (replace with newer originals only)
  l[t,b]  List archive contents [technical, bare]
  m       Move to archive (add, then delete the originals)
  p       Print files to stdout
  r       Repair archive (ZIP only; writes rebuilt.<name>)
  t       Test archive files
  u       Update files in archive (add new and newer files)
  v[t,b]  Verbosely list archive contents [technical, bare] (same as l)
  x       Extract files with full path
  help [<command>]   Show this help, or help for one command

<Switches>
  -       Stop switches scanning
  ad      Extract into a folder named after the archive (also ad1, ad2)
  af<f>   Archive format: zip, 7z, tar, tgz, tar.gz, tbz, tar.bz2, txz, tar.xz,
          tzst, tar.zst (default: from the archive name)
  df      Delete files after archiving
  ep      Exclude paths from names
  ep1     Exclude base folder from names
  ep2     Store full paths (also ep3, ep4)
  hp<p>   Set password (the same as p<pwd>)
  idq     Quiet: no banner, headers or progress; warnings and errors only
  inul    Silent: no banner, headers, progress or warnings
  json    Print one JSON object with the result
  m<0..5> Compression level (0-store, 3-default, 5-maximal)
  n<mask> Additionally filter included files
  o[+|-]  Overwrite existing files (+) or skip them (-)
  or      Rename extracted files when the name is taken
  p<pwd>  Set password; a bare -p asks for it on an interactive console
  r       Recurse subfolders
  sfx     Create a self-extracting 7z archive (.exe)
  t       Test files after archiving
  v<size> Create volumes of <size>: name.001, name.002 ... (b, k, K, m, M, g, G;
          lower case binary, upper case decimal, no unit = thousands of bytes)
  x<mask> Exclude specified files
  y       Assume Yes: overwrite existing files
  ?       Display help

  Accepted and ignored: -ma -md -mt -mc
    -ms -s -ri -dh -ow -cfg- -sc -ilog -tl -ts -idc -idp -idn -ids
  Refused with exit code 7: -v without a size or with several sizes, -rr/-rv,
    -sfx<module>, -k, -z, -ag, -ao/-ac, -ta/-tb/-tn/-to, -dr, and the commands
    rn, c, cw, k, s, rr, rv, ch, i.

<Exit codes>
  0    Success
  1    Warning
  2    Fatal error
  3    CRC error
  5    Write error
  6    Open error
  7    Wrong command line
  9    Create error
  10   No files matching the masks
  11   Wrong password, or none given for an encrypted archive
  255  User break

<Behaviour notes>
  tolmo never prompts. Existing files are never replaced without -o+ or -y (-or
  renames the new file, -o- skips); each file left alone is reported as a
  warning. An encrypted archive without -p fails with exit code 11; a bare -p
  asks for the password only on an interactive console.
  An archive name without extension gets ".zip". The read-only formats cannot
  be created (exit code 7) or modified (exit code 2).
  Files that cannot be read are skipped with a warning, and m and -df never
  delete them.
  -json adds one object with "ok", "exit_code", "exit_name", "warnings" and the
  command's result ("error" on failure).
  A folder named on the command line is added with all its contents.
  Volumes are byte-split parts of one archive: any part opens the whole set, a
  missing part is an open error (6), and a split archive is always written new.

<Examples>
  tolmo a backup.zip docs               Add the folder docs with its contents
  tolmo a -r -ep1 code.7z src/*.cpp     Add recursively, without the base folder
  tolmo a -psecret -m5 private.7z docs  Add encrypted, with maximal compression
  tolmo x -y backup.zip out/            Extract, overwriting existing files
  tolmo e -o- backup.zip flat/          Extract without paths, skipping existing
  tolmo l -json backup.zip              List as one JSON object
  tolmo lb backup.zip                   Bare list: member names only
  tolmo t -json "*.zip"                 Test every ZIP archive in this folder
  tolmo p -inul backup.zip notes.txt    Print one member to standard output
  tolmo d backup.zip "*.tmp"            Delete the members matching a mask
  tolmo a -v4g big.7z images            Add in volumes of 4 GiB
  tolmo x big.7z.001 out/               Extract a split set from its first part)";

constexpr std::string_view HELP_A = R"(a - Add files to archive
Usage: tolmo a [switches] <archive> [<files...>] [<@listfiles...>]

Adds the named files and folders to the archive and creates the archive when it
does not exist; with no names, "*" is added. Wildcards are allowed, and with -r
they also match in subfolders; a folder named on the command line is added
with all its contents. A member of the same name is replaced.
The format comes from the archive name (.zip, .7z, .exe, .tar, .tar.gz,
.tar.bz2, .tar.xz, .tar.zst, .gz, .bz2, .xz, .zst) or from -af<format>; a name
without extension gets ".zip". RAR, ISO, CAB, WIM and .lzma cannot be written.
Paths: as given by default; -ep names only, -ep1 without the base folder, -ep2
full paths. -n<mask> and -x<mask> filter the files found.
-p<password> encrypts (ZIP: AES-256 per file; 7z: AES-256 with the headers).
-m<0..5> sets the level, -v<size> writes volumes, -sfx a self-extracting 7z,
-t tests the archive afterwards, -df deletes the added files.
Files that cannot be read are skipped with a warning (exit code 1).)";

constexpr std::string_view HELP_D = R"(d - Delete files from archive
Usage: tolmo d [switches] <archive> <files...>

Removes the members matching the names, folders or wildcards given (at least
one name or -n mask is needed; -x masks alone are refused with exit code 7).
An archive without a matching member gives a warning; when nothing matches in
any archive the exit code is 10. ZIP, 7z and tar archives can be changed;
split and read-only archives cannot (exit code 2).)";

constexpr std::string_view HELP_E = R"(e - Extract files without archived paths
Usage: tolmo e [switches] <archive> [<files...>] [<@listfiles...>] [<path\>]

Extracts the matching members (all when no names are given) straight into the
destination, without their folders; no folders are created. When two members
have the same name, the first is placed and the later ones are held back with
a warning (-o+ replaces, -or renames).
The destination is a last argument ending in "\" or "/" (default: current
folder); -ad adds a folder named after the archive.
Overwrite: -o+ or -y overwrite, -o- skip, -or rename; with none of these,
existing files are kept and reported as warnings (exit code 1).
Encrypted members need -p<password> (exit code 11 otherwise).)";

constexpr std::string_view HELP_F = R"(f - Freshen files in archive
Usage: tolmo f [switches] <archive> [<files...>] [<@listfiles...>]

Replaces the members whose file on disk is newer than the stored one and adds
no new files. The archive must exist (exit code 6 otherwise); "Nothing to
update" is printed when every member is current. A split archive cannot be
freshened. Takes the switches of a, except -v.)";

constexpr std::string_view HELP_L = R"(l, v - List archive contents
Usage: tolmo l[t,b] [switches] <archive> [<files...>] [<@listfiles...>]

l shows one row per member (attributes, size, packed size, ratio, date, time,
CRC and name) and a totals line; lt shows every detail of each member; lb
shows the member names only. The archive name may hold wildcards.
Masks filter members.
A 7z with encrypted headers needs -p<password> even to list.
-json writes the listing as one JSON object instead.)";

constexpr std::string_view HELP_M = R"(m - Move to archive
Usage: tolmo m [switches] <archive> [<files...>] [<@listfiles...>]

Adds the files as a does, then deletes the originals that were stored. Files
that could not be read are skipped with a warning and are never deleted.
Takes the switches of a.)";

constexpr std::string_view HELP_P = R"(p - Print files to stdout
Usage: tolmo p [switches] <archive> [<files...>] [<@listfiles...>]

Writes the content of the matching members to standard output, one after
the other with nothing between them; folders are passed over. No banner and
no headers are printed; -inul silences the warnings too.
Encrypted members need -p<password> (exit code 11 otherwise).)";

constexpr std::string_view HELP_R = R"(r - Repair archive
Usage: tolmo r [switches] <archive>

ZIP only: recovers every intact member of a damaged ZIP into
rebuilt.<name> beside the archive. Each member that cannot be recovered is
reported as a warning with its reason (exit code 1). Encrypted members stay
encrypted; -p<password> lets them be checked and recovered. An existing
rebuilt.<name> is replaced only with -o+ or -y.)";

constexpr std::string_view HELP_T = R"(t - Test archive files
Usage: tolmo t [switches] <archive>

Reads and checks every member of every archive that the name matches (it may
hold wildcards); member masks play no part. Every archive is tested, and the
run ends with the first failure.
Exit code 0: all OK; 3: damaged (the message names the member); 11: wrong or
missing password.)";

constexpr std::string_view HELP_U = R"(u - Update files in archive
Usage: tolmo u [switches] <archive> [<files...>] [<@listfiles...>]

Adds the files that are not in the archive yet and replaces the members whose
file on disk is newer than the stored one; creates the archive when it does
not exist. "Nothing to update" is printed when everything is current. A split
archive cannot be updated. Takes the switches of a, except -v.)";

constexpr std::string_view HELP_X = R"(x - Extract files with full path
Usage: tolmo x [switches] <archive> [<files...>] [<@listfiles...>] [<path\>]

Extracts the matching members (all when no names are given) with their
archived folders. The archive name may hold wildcards; every matching archive
is extracted.
The destination is a last argument ending in "\" (default: current folder).
A last argument ending in "/" works the same; -ad adds a folder named after
the archive.
Overwrite: -o+ or -y overwrite, -o- skip, -or rename; with none of these,
existing files are kept and reported as warnings (exit code 1).
Encrypted members need -p<password> (exit code 11 otherwise). Member names
that would leave the destination are refused.)";

// Maps a topic to its page, or to nothing when there is none. Each name that short_name returns,
// apart from "help", needs an entry here, because help_for_current stores those names as topics.
// The listing forms share one page.
std::optional<std::string_view> command_help(std::string_view topic) {
    if (topic == "lt" || topic == "vt" || topic == "lb" || topic == "vb") return HELP_L;
    // Keeps longer words from being judged by their first letter, and makes reading topic[0] valid
    // when the topic is empty.
    if (topic.size() != 1) return std::nullopt;
    switch (topic[0]) {
        case 'a':
            return HELP_A;
        case 'd':
            return HELP_D;
        case 'e':
            return HELP_E;
        case 'f':
            return HELP_F;
        case 'l':
        case 'v':
            return HELP_L;
        case 'm':
            return HELP_M;
        case 'p':
            return HELP_P;
        case 'r':
            return HELP_R;
        case 't':
            return HELP_T;
        case 'u':
            return HELP_U;
        case 'x':
            return HELP_X;
        default:
            return std::nullopt;
    }
}

// Writes straight to the descriptor, past the stdio buffers. One write may take only part of the
// text, so the loop drops what was taken and goes on with the rest.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        // A signal that arrived before any byte was written is no error; the same text is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        // Any other failure drops the rest without a report. Zero is included because the loop
        // would otherwise spin without progress.
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Restores the terminal settings saved before echo was turned off, on every way out.
class EchoOff {
  public:
    // Does not turn echo off itself: prompt_password has done that already and hands over the
    // settings to go back to.
    explicit EchoOff(const termios& saved) : saved_(saved) {}
    // A copy would restore the terminal and print the line break a second time.
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        write_all(STDERR_FILENO, "\n");  // the typed line end was not echoed
    }

  private:
    // Held by value, so the destructor does not depend on the variable it was built from.
    termios saved_;
};

}  // namespace

// Gives one fixed name for each command, whichever alias was typed: both "l" and "v" come back as
// "l". The switch has no default, so a compiler can warn when a new Command value has no case.
std::string_view short_name(Command command) {
    switch (command) {
        case Command::List:
            return "l";
        case Command::ListTechnical:
            return "lt";
        case Command::ListBare:
            return "lb";
        case Command::Add:
            return "a";
        case Command::Move:
            return "m";
        case Command::Update:
            return "u";
        case Command::Freshen:
            return "f";
        case Command::Extract:
            return "x";
        case Command::ExtractFlat:
            return "e";
        case Command::Test:
            return "t";
        case Command::Delete:
            return "d";
        case Command::Print:
            return "p";
        case Command::Repair:
            return "r";
        case Command::Help:
            return "help";
    }
    // Reached only by a value outside the enumerators; it falls back to the general help.
    return "help";
}

// Tells whether s, without its dash and already in lower case, is the switch that the letter
// stands for. The rule differs by letter because some longer switches with the same first letter
// mean something else.
bool switch_is(std::string_view s, char letter) {
    switch (letter) {
        case 'v':
            // A digit must follow the v, so "v100m" counts as a volume switch but "ver" does not.
            // The bare "v" is let through so that volume_size can explain that a size is needed.
            return s == "v" || (s.size() >= 2 && s[0] == 'v' && s[1] >= '0' && s[1] <= '9');
        case 'k':
        case 'u':
        case 'f':
            // Only the bare letter counts. "kb", for instance, must not be refused as "k", because
            // it is one of the ignored prefixes.
            return s.size() == 1 && s[0] == letter;
        case 'z':
            return s.starts_with('z');
        case 'e':
            // The ep family is handled by the exact table and "en" is an ignored prefix, so
            // neither may be taken for an attribute filter.
            return s.starts_with('e') && !s.starts_with("ep") && !s.starts_with("en");
        default:
            return false;
    }
}

// Applies one switch, given without its dash. The order of the steps decides the meaning: exact
// names, then the password, then switches with values, then refused ones, then ignored ones.
// Whatever is left is unknown. A later switch overwrites what an earlier one set, except that
// masks add up and two different volume sizes clash.
exit::Outcome<void> parse_switch(Options& options, std::string_view o) {
    // The lower-cased copy serves for recognising the switch. Passwords, masks and volume sizes
    // are cut from o instead, since their case matters.
    const std::string s = ascii_lower(o);

    for (const auto& exact : EXACT_SWITCHES) {
        if (s == exact.s) {
            exact.apply(options);
            return {};
        }
    }
    // Everything else that starts with p is a password, so no other p switch can be recognised
    // below this point. "-pSecret" stores "Secret", and "-p-x" stores "-x" because only the exact
    // "p-" was caught above.
    if (!o.empty() && (o[0] == 'p' || o[0] == 'P')) {
        options.password = std::string(o.substr(1));  // a bare -p asks at the prompt
        return {};
    }
    // One-letter switches skip this block, so a bare -n, -x or -m has no value to work on and ends
    // as an unknown switch.
    if (s.size() != 1) {
        if (s.starts_with("hp")) {
            // The prefix has two letters here, so the password starts at index 2. A bare -hp
            // stores an empty password, just as a bare -p does.
            options.password = std::string(o.substr(2));
            return {};
        }
        // The exact length matters: with a prefix test "-m10" would be read as level 1, whereas
        // now it falls through and is reported as unknown.
        if (s.size() == 2 && s[0] == 'm') {
            const char c = s[1];
            if (c < '0' || c > '5')
                return user_error(fmt::format("-m{}: the compression level must be 0..5", c));
            // The range check above keeps the index within 0 to 5, the bounds of the table.
            options.level = LEVELS[c - '0'];
            return {};
        }
        // Whatever follows the letter is the mask, or a list file when it starts with "@". No
        // other switch beginning with n or x can be recognised after these two lines.
        if (s.starts_with('n')) return push_masks(options.include, o.substr(1));
        if (s.starts_with('x')) return push_masks(options.exclude, o.substr(1));
        if (s.starts_with("af")) {
            // A view into s, which ends with this call, so the accepted name is copied into the
            // options. Being lower case already, "-afZIP" matches "zip".
            const std::string_view rest = std::string_view(s).substr(2);
            if (std::ranges::find(FORMATS, rest) == FORMATS.end())
                return user_error(fmt::format("-af{}: unknown format; one of {}", rest,
                                              fmt::join(FORMATS, ", ")));
            options.format = std::string(rest);
            return {};
        }
    }
    // Passes on the typed text, because k and K are different units and s has lost that
    // difference.
    if (switch_is(s, 'v')) return volume_size(options, o.substr(1));
    // Has to come before the ignored prefixes: "s" is one of them and would silently accept
    // "-sfxmodule". The plain -sfx was already handled by the exact table.
    if (s.size() >= 3 && s.starts_with("sfx"))
        return user_error(fmt::format(
            "-{}: SFX modules cannot be chosen; -sfx uses Quorvel's own self-extractor", o));
    // Refused switches are tried before the ignored ones, so a switch that fits both tables is
    // reported instead of passed over.
    for (const auto& refused : REFUSED_SWITCHES) {
        const bool hit =
            refused.letter ? switch_is(s, refused.letter) : s.starts_with(refused.name);
        if (hit) return user_error(fmt::format("-{}: {}", refused.name, refused.message));
    }
    // A prefix covers everything that begins with it, so "w" accepts "-wC:" as well. The array
    // size must equal the number of entries: a spare slot would hold an empty string, which every
    // switch starts with, and no switch would be unknown any more.
    for (std::string_view prefix : IGNORED_PREFIXES)
        if (s.starts_with(prefix)) return {};
    return user_error(
        fmt::format("unknown switch -{}. Run \"tolmo -?\" for the list of switches", o));
}

// Returns the index at which the password starts in an argument that still has its dash, or 0 when
// it holds none: "-pabc" gives 2 and "-hpabc" gives 3. Zero is free as a marker because index 0 is
// the dash.
std::size_t password_at(std::string_view a) {
    // The length test comes first because a[1] and a[2] are read below. A bare -p has two
    // characters and nothing to hide.
    if (a.size() < 3 || a[0] != '-' || ascii_lower(a.substr(1)) == "help") return 0;
    // tolower is undefined for negative values other than EOF, so a byte of a non-ASCII character
    // has to pass through unsigned char first.
    const char c1 = static_cast<char>(std::tolower(static_cast<unsigned char>(a[1])));
    const char c2 = static_cast<char>(std::tolower(static_cast<unsigned char>(a[2])));
    if (c1 == 'p') return a == "-p-" || a == "-P-" ? 0 : 2;  // -p- removes the password
    // "-hp" alone is three characters long and carries no password, hence the extra length test.
    if (c1 == 'h' && c2 == 'p' && a.size() > 3) return 3;
    return 0;
}

// Builds the options from the arguments after the program name. The first one is always the
// command word; switches and names may be mixed freely after it. The result owns copies of its
// strings, so it does not depend on the arguments staying alive.
exit::Outcome<Options> parse(std::span<const std::string> arguments) {
    Options options;
    if (arguments.empty()) return options;  // the general help

    // Keeps the spelling as typed, for use in the message about a missing archive name.
    options.command_word = arguments[0];
    const std::string word = ascii_lower(arguments[0]);
    const auto known = std::ranges::find(COMMAND_WORDS, word, &CommandWord::word);
    if (known == std::end(COMMAND_WORDS)) {
        const auto refused = std::ranges::find(REFUSED_WORDS, word, &Refusal::name);
        if (refused != std::end(REFUSED_WORDS))
            return exit::fail(std::string(refused->message), exit::USER_ERROR);
        // A password typed before the command word must not be echoed back.
        const std::size_t secret = password_at(word);
        // Only the part up to the password is shown: "-psecret" becomes "-p***". The index found
        // in the lower-cased word is used on that same word.
        const std::string shown = secret ? word.substr(0, secret) + "***" : word;
        return exit::fail(
            fmt::format("unknown command \"{}\". Run \"tolmo -?\" for the list of commands", shown),
            exit::USER_ERROR);
    }
    options.command = known->command;
    if (options.command == Command::Help) {
        // Only the next argument counts as the topic, and the rest are not looked at. A dash or
        // slash in front of it is removed later by help_text.
        if (arguments.size() > 1) options.help_topic = ascii_lower(arguments[1]);
        return options;
    }

    // Views into the arguments, which outlive this call; those that are kept are copied into the
    // options below.
    std::vector<std::string_view> positional;
    bool scanning = true;
    for (const std::string& a : arguments.subspan(1)) {
        // Only the first "--" is special. A second one no longer finds scanning set and counts as
        // a name.
        if (scanning && a == "--") {
            scanning = false;
        } else if (scanning && a.size() >= 2 && a[0] == '-') {
            // The first bad switch ends the parsing with its own message and code. A single "-"
            // does not get here, because the length test leaves it among the names.
            if (auto r = parse_switch(options, std::string_view(a).substr(1)); !r)
                return exit::fail(std::move(r.error()));
        } else {
            positional.push_back(a);
        }
    }

    // Must come before the archive check, since "tolmo a -?" names no archive. It stands after the
    // loop, so a bad switch later on the line still fails even when help was asked for.
    if (options.command == Command::Help) return options;  // -? after a command word
    if (positional.empty())
        return exit::fail(fmt::format("{}: no archive name given. Run \"tolmo -?\" for usage",
                                      options.command_word),
                          exit::USER_ERROR);

    options.archive = std::string(positional[0]);
    const bool extracting =
        options.command == Command::Extract || options.command == Command::ExtractFlat;
    // Starts at 1 because the first name is always the archive. Switches may stand between the
    // names without affecting their order.
    for (std::size_t i = 1; i < positional.size(); ++i) {
        const std::string_view p = positional[i];
        // Only the last name can be the destination, and only when it ends in a slash and the
        // command extracts: "x a.zip out/" sets the destination, while "x a.zip out" asks for a
        // member named "out". For other commands "docs/" stays an ordinary name.
        if (extracting && i + 1 == positional.size() && (p.ends_with('/') || p.ends_with('\\'))) {
            options.destination = std::string(p);
        } else if (p.starts_with('@')) {
            auto entries = read_list(p.substr(1));
            if (!entries) return exit::fail(std::move(entries.error()));
            // The entries are added as they stand, in file order and at the place of the list
            // argument. An entry that starts with "@" is not opened here as another list.
            std::ranges::move(*entries, std::back_inserter(options.files));
        } else {
            options.files.emplace_back(p);
        }
    }
    return options;
}

// Reads a text file with one name per line. The whole file is loaded and checked before it is
// split, so a failure never returns part of a list. A file without names gives an empty list and
// no error.
exit::Outcome<std::vector<std::string>> read_list(std::string_view path) {
    auto failure = [&](std::string_view reason) {
        return exit::fail(fmt::format("cannot read list file {}: {}", path, reason),
                          exit::OPEN_ERROR);
    };
    // A name with a NUL byte would silently open a shorter one.
    if (path.find('\0') != std::string_view::npos) return failure(quorvel::system_text(EINVAL));

    // open needs a terminating NUL, which a string_view does not promise, hence the temporary
    // string.
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure(quorvel::system_text(errno));
    std::string text;
    int error = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The error number is saved at once because close, which runs before the report, may
        // change errno. Breaking out instead of returning lets one close serve both outcomes.
        if (n < 0) error = errno;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (error) return failure(quorvel::system_text(error));
    // Names are compared with member names as text, so bytes that are not text are refused.
    if (!quorvel::utf8::valid(text)) return failure("the file is not valid UTF-8 text");

    // A leading byte order mark would otherwise become part of the first name, which would then
    // match nothing. It is itself valid UTF-8, so the check above does not reject it.
    std::string_view rest = text;
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    while (rest.starts_with(BOM)) rest.remove_prefix(BOM.size());

    std::vector<std::string> entries;
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        // The last line may lack its line end. Then no newline is found, substr has already
        // returned all that was left, and the empty rest ends the loop.
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        // Accepts Windows line ends too: "a.txt\r\n\r\nb.txt" gives the two entries "a.txt" and
        // "b.txt", because the middle line is empty once its return character is gone.
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = quorvel::utf8::trim(line);
        if (!line.empty()) entries.emplace_back(line);
    }
    return entries;
}

// Adds one mask, or every line of a list file when the value starts with "@". Existing entries
// stay, so repeated -n or -x switches add up. An empty value adds nothing and counts as success.
exit::Outcome<void> push_masks(std::vector<std::string>& list, std::string_view value) {
    if (value.empty()) return {};
    if (!value.starts_with('@')) {
        list.emplace_back(value);
        return {};
    }
    auto entries = read_list(value.substr(1));
    // The list is still unchanged at this point, so an unreadable file leaves no partial set of
    // masks behind.
    if (!entries) return exit::fail(std::move(entries.error()));
    std::ranges::move(*entries, std::back_inserter(list));
    return {};
}

std::string_view banner() {
    return "TOLMO 9.9.9 x64 (Quorvel command line)";
}

// Accepts the topic with or without leading dashes or slashes, so "help -x" and "help x" give the
// same page. No topic at all, "help" and "?" give the general usage.
exit::Outcome<std::string> help_text(const std::optional<std::string>& topic) {
    std::string_view t = topic ? std::string_view(*topic) : std::string_view();
    // For a topic made only of dashes and slashes the search returns npos. Taking the smaller
    // value limits the cut to the length, which leaves an empty topic and so the general usage.
    t.remove_prefix(std::min(t.find_first_not_of("-/"), t.size()));
    if (t.empty() || t == "help" || t == "?") return fmt::format("\n{}\n\n{}\n", banner(), USAGE);
    if (const auto text = command_help(t)) return fmt::format("\n{}\n\n{}\n\n", banner(), *text);
    return exit::fail(
        fmt::format("unknown command \"{}\". Run \"tolmo -?\" for the list of commands", t),
        exit::USER_ERROR);
}

// Returns the exit code for the process: SUCCESS after printing to standard output, or the code of
// the error after reporting it on standard error.
int print_help(const std::optional<std::string>& topic) {
    const auto text = help_text(topic);
    if (!text) {
        // write_all goes past stdio, so text still buffered for standard output is sent first;
        // otherwise it could appear after the error message.
        std::fflush(stdout);
        write_all(STDERR_FILENO, text.error().message + "\n");
        return text.error().code;
    }
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fflush(stdout);
    return exit::SUCCESS;
}

// Reads one line from the terminal with echo turned off. On success the password is never empty
// and has no line end, which sets it apart from the empty string that a bare -p leaves in the
// options.
exit::Outcome<std::string> prompt_password() {
    const auto no_console = [] { return exit::fail(std::string(NO_CONSOLE), exit::USER_ERROR); };
    termios saved{};
    // Piped or redirected input is refused before anything is read from it, so data meant for
    // another purpose is not consumed as a password.
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved) != 0) return no_console();

    termios quiet = saved;
    // Only echo is cleared. Line editing and the interrupt key keep working as the terminal was
    // set up, because the other flags stay as they were.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // tcsetattr succeeds when any part of the change took, so read the settings back: a
    // password is never read while the terminal still shows it.
    termios applied{};
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0 ||
        ::tcgetattr(STDIN_FILENO, &applied) != 0 || (applied.c_lflag & ECHO) != 0) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        return no_console();
    }

    std::string line;
    bool read_failed = false;
    {
        // The inner block ends the life of this object right after the loop, so the terminal is
        // back to normal before the line is judged, however the loop was left.
        EchoOff restore(saved);
        write_all(STDERR_FILENO, "Enter password: ");
        // One byte at a time, so nothing after the line is taken from standard input, and a
        // signal (installed without SA_RESTART) ends the read with EINTR.
        for (;;) {
            // A cancel that was noted before the read ends the prompt here, without waiting for
            // another key.
            if (run::CANCELLED.load()) {
                read_failed = true;
                break;
            }
            char c = 0;
            const ssize_t n = ::read(STDIN_FILENO, &c, 1);
            // Unlike the loop in read_list, EINTR is not retried: an interrupted read is how a
            // signal gets out of the prompt.
            if (n < 0) {
                read_failed = true;
                break;
            }
            // End of input also finishes the line, so characters typed before it still count as
            // the password.
            if (n == 0) break;
            line.push_back(c);
            if (c == '\n') break;
        }
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // An empty answer is refused like a failed read. This test runs after the line end was
    // removed, so pressing only Enter counts as empty.
    if (read_failed || line.empty()) {
        std::fill(line.begin(), line.end(), '\0');
        return no_console();
    }
    return line;
}

}  // namespace tolmo::args
