#pragma once
// Test support: temporary folders, running programs (tolmo and the peer tools) with captured
// output, and comparing file trees.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace th {

namespace fs = std::filesystem;

// A fresh folder under the test process's temporary folder, removed at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

  private:
    fs::path path_;
};

struct Output {
    std::string out;
    std::string err;
    int code = -1;   // exit status, or -1 when killed by a signal
    int signal = 0;  // the signal that ended it, if any
};

struct RunOptions {
    fs::path cwd;                            // empty: the current folder
    std::map<std::string, std::string> env;  // the whole environment when `clean_env`
    bool clean_env = false;
    std::optional<std::string> input;  // standard input; absent: /dev/null
    std::chrono::seconds timeout{300};
};

// Runs a program (found on PATH when it has no '/').
Output run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs a peer tool and fails the test (returns nullopt) when it is missing or fails.
bool peer(const std::vector<std::string>& argv, const fs::path& cwd = {});
// Whether a tool is on PATH.
bool have(std::string_view tool);

// A sandbox for running the built tolmo: a fresh folder with its own TMPDIR and a controlled
// environment (no language variables but the ones given, TZ=UTC unless given).
class Sandbox {
  public:
    Sandbox();
    const fs::path& root() const { return dir_.path(); }
    fs::path operator/(std::string_view name) const { return dir_.path() / name; }
    fs::path tmp() const { return dir_.path() / ".tmp"; }
    std::map<std::string, std::string> env;  // the environment tolmo sees

    Output tolmo(const std::vector<std::string>& args, std::optional<std::string> input = {}) const;

  private:
    TempDir dir_;
};

// The path of the built program.
fs::path tolmo_path();

// Signals and reaps only a child the test forked: a pid of 0 or below would reach the process
// group, or every process the user may signal (for root, all of them), and waitpid would reap
// some other child. Every signal and wait of the tests goes through these.
void signal_child(int pid, int sig);
int reap_child(int pid, int* status, int flags);

// Why the shared fixtures folder (archives made by other tools, read in place) cannot serve: a
// message naming the folder and the CMake option that chooses it; nothing when it is there.
std::optional<std::string> no_fixtures();
// A file of the shared fixtures folder; fails the test when that folder is absent (a test that
// reads fixtures starts with TH_NEED_FIXTURES()).
fs::path fixture(std::string_view relative);

void write_file(const fs::path& path, std::string_view data);
std::string read_file(const fs::path& path);

// Differences between two trees (names, kinds, sizes, contents), empty when they are equal.
std::string compare_trees(const fs::path& expected, const fs::path& actual);

// Lines of a text.
std::vector<std::string> lines(std::string_view text);

// Why no pseudo-terminal can be opened (a chroot or container without /dev/pts); nothing when
// one can.
std::optional<std::string> no_terminal();

// A program run on a pseudo-terminal as standard input (standard output and error are pipes).
// Without a terminal nothing is started, and signal() and finish() touch no process: a test
// that needs one starts with TH_NEED_TERMINAL().
class PtyRun {
  public:
    PtyRun(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
           const fs::path& cwd);
    ~PtyRun();
    // Waits until standard error holds `text`; false on timeout or exit.
    bool wait_stderr(std::string_view text, std::chrono::milliseconds timeout);
    void type(std::string_view text);  // writes to the terminal
    void signal(int sig);
    Output finish(std::chrono::milliseconds timeout);    // waits for the exit, collects output
    const std::string& echoed() const { return echo_; }  // what the terminal echoed back
    int pid() const { return pid_; }
    // Whether the terminal's echo flag is set (the settings are shared with the program's side).
    bool echo_on() const;

  private:
    void pump(std::chrono::milliseconds timeout);
    int pid_ = -1, master_ = -1, out_ = -1, err_ = -1;
    std::string out_text_, err_text_, echo_;
};

}  // namespace th

// Skip the test, with the reason, when the shared fixtures folder or a terminal is missing.
#define TH_NEED_FIXTURES() \
    if (const auto th_missing = ::th::no_fixtures()) GTEST_SKIP() << *th_missing
#define TH_NEED_TERMINAL() \
    if (const auto th_missing = ::th::no_terminal()) GTEST_SKIP() << *th_missing
