/*
 * Takes one command line through parsing, an optional password prompt, the banner and
 * Run::execute, and turns the outcome into text or one JSON line plus an exit code. Failures at
 * each of these stages leave through report_failure, so they share one format. The signal handler
 * and main_with communicate only through run::CANCELLED, which is read after a failure to report a
 * user break in place of the error it caused.
 */
#include "tolmo.hpp"

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "args.hpp"
#include "console.hpp"
#include "json.hpp"
#include "run.hpp"

namespace tolmo {

namespace {

void write_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Matches the whole argument with ASCII letters folded to lower case: "-JSON" passes, "-json1"
// fails on its length.
bool is_json_switch(std::string_view a) {
    if (a.size() != 5) return false;
    static constexpr std::string_view want = "-json";
    for (std::size_t i = 0; i < 5; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != want[i]) return false;
    }
    return true;
}

json::Value warnings_value(const std::vector<std::string>& warnings) {
    return json::Value::array_of(warnings);
}

}  // namespace

std::int32_t report_failure(const exit::Failure& failure, bool json,
                            const std::vector<std::string>& warnings) {
    if (json) {
        json::Object o;
        o.set("ok", false)
            .set("exit_code", static_cast<std::int64_t>(failure.code))
            .set("exit_name", exit::name(failure.code))
            .set("error", failure.message)
            .set("warnings", warnings_value(warnings));
        std::string line = json::Value(std::move(o)).dump();
        line += '\n';
        write_stdout(line);
    } else {
        // Pushes out buffered standard output first, so the error line follows it when both
        // streams share a terminal.
        std::fflush(stdout);
        // A message can quote a member name: no control character of it reaches the terminal.
        std::string line = fmt::format("ERROR: {}\n", console::clean(failure.message));
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    return failure.code;
}

std::int32_t main_with(std::span<const std::string> arguments) {
    // Found from the raw arguments because a failed parse yields no options to say which format
    // the caller expects.
    bool json_failures = false;
    for (const auto& a : arguments)
        if (is_json_switch(a)) json_failures = true;

    auto parsed = args::parse(arguments);
    if (!parsed) return report_failure(parsed.error(), json_failures, {});
    args::Options options = std::move(*parsed);

    if (options.command == args::Command::Help) return args::print_help(options.help_topic);

    // A password that is present but empty means it must be asked for; an absent one skips the
    // prompt.
    if (options.password && options.password->empty()) {
        auto typed = args::prompt_password();
        if (!typed) {
            exit::Failure f = run::CANCELLED.load() ? exit::Failure{"user break", exit::USER_BREAK}
                                                    : typed.error();
            return report_failure(f, options.json, {});
        }
        options.password = std::move(*typed);
    }

    if (options.command != args::Command::Print && !options.json &&
        options.messages == args::MessageLevel::Normal) {
        write_stdout(fmt::format("\n{}\n", args::banner()));
    }

    // The options are moved into the run, so code below must read them from r.options.
    run::Run r{std::move(options), {}};
    auto result = r.execute();
    const bool json = r.options.json;
    if (!result) {
        exit::Failure f = result.error();
        // Cancellation replaces the message and code only of a run that failed; one that still
        // finished keeps its normal result.
        if (run::CANCELLED.load()) f = exit::Failure{"user break", exit::USER_BREAK};
        return report_failure(f, json, r.warnings);
    }
    // Warnings change the exit code but not success: the JSON below still says "ok" is true.
    const std::int32_t code = r.warnings.empty() ? exit::SUCCESS : exit::WARNING;
    if (json) {
        json::Object o;
        o.set("ok", true)
            .set("command", args::short_name(r.options.command))
            .set("exit_code", static_cast<std::int64_t>(code))
            .set("exit_name", exit::name(code))
            .set("warnings", warnings_value(r.warnings));
        // The command's own pairs are moved out of the result, which must not be read for them
        // afterwards.
        for (auto& [key, value] : result->pairs) o.set(std::move(key), std::move(value));
        std::string line = json::Value(std::move(o)).dump();
        line += '\n';
        write_stdout(line);
    }
    return code;
}

namespace install_ctrl_handler {

void handler(int) {
    run::CANCELLED.store(true);
}

void install() {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking read must end with EINTR
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace install_ctrl_handler

void hide_passwords(int argc, char** argv) {
    // From the command word on, for a password typed before it too; scanning ends at "--".
    for (int i = 1; i < argc; ++i) {
        char* a = argv[i];
        if (std::strcmp(a, "--") == 0) break;
        const std::size_t n = std::strlen(a);
        // An answer of 0 means nothing to hide. With 2 for an eight-character argument, positions
        // 2 to 7 become 'x' and the length stays. The overwrite is in place, so the arguments must
        // be copied before this call if they are still needed.
        for (std::size_t k = args::password_at(a); k != 0 && k < n; ++k) a[k] = 'x';
    }
}

}  // namespace tolmo
