#pragma once
// The parsed command line: command word, switches, positional arguments and list files.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exit.hpp"

namespace tolmo::args {

enum class Command {
    List,
    ListTechnical,
    ListBare,
    Add,
    Move,
    Update,
    Freshen,
    Extract,
    ExtractFlat,
    Test,
    Delete,
    Print,
    Repair,
    Help,
};

enum class MessageLevel { Normal, Quiet, Silent };
enum class OverwriteMode { Keep, Overwrite, Skip, Rename };
enum class PathMode { AsGiven, NameOnly, Relative, Full };

struct Options {
    std::optional<std::uint64_t> volume_size;
    std::vector<std::string> files;
    std::vector<std::string> exclude;
    std::vector<std::string> include;
    std::optional<std::string> help_topic;
    std::optional<std::string> archive;
    std::optional<std::string> destination;
    std::optional<std::string> password;  // empty text: ask at the prompt
    std::optional<std::string> format;
    std::optional<std::uint8_t> level;
    bool recurse = false;
    bool yes = false;
    bool archive_folder = false;
    bool delete_sources = false;
    bool test = false;
    bool sfx = false;
    bool json = false;
    MessageLevel messages = MessageLevel::Normal;
    OverwriteMode overwrite = OverwriteMode::Keep;
    PathMode paths = PathMode::AsGiven;
    Command command = Command::Help;
    std::string command_word;  // the command word as typed, for messages

    bool operator==(const Options&) const = default;
};

// The short name of a command: "l", "lt", ..., "help".
std::string_view short_name(Command command);

// The whole argument list after the program name.
exit::Outcome<Options> parse(std::span<const std::string> arguments);

// Where the password starts in an argument that is a password switch (-p…, -hp…, any case), or 0:
// such an argument is never shown or left readable, wherever it stands.
std::size_t password_at(std::string_view argument);

// One switch: `o` is the text after the "-", as typed.
exit::Outcome<void> parse_switch(Options& options, std::string_view o);

// The entries of a list file (code 6 when it cannot be read).
exit::Outcome<std::vector<std::string>> read_list(std::string_view path);

// Appends a mask value (or the entries of an @listfile) to a mask list.
exit::Outcome<void> push_masks(std::vector<std::string>& list, std::string_view value);

// Whether a lower-cased switch text is the one-letter switch v, k, z, e, u or f.
bool switch_is(std::string_view s, char letter);

// The banner line "TOLMO 9.9.9 x64 (Quorvel command line) ...".
std::string_view banner();

// The text that the help for a topic prints (banner included), or the unknown-topic failure
// (code 7). Leading "-" and "/" of the topic are ignored, so -x, /x and --x all mean x.
exit::Outcome<std::string> help_text(const std::optional<std::string>& topic);

// Prints the help for a topic to standard output and answers 0, or writes the unknown-topic
// message to standard error and answers 7.
int print_help(const std::optional<std::string>& topic);

// The password prompt of a bare -p: the typed password, or the prompt's failure (code 7).
exit::Outcome<std::string> prompt_password();

}  // namespace tolmo::args
