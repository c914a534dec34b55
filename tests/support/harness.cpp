/*
 * Runs programs for the tests and captures their output and exit state, over plain pipes with
 * run() or on a pseudo-terminal with PtyRun. Both build the environment before forking, exec
 * through the same helper, and read without blocking so that a child filling one stream cannot
 * stall on another. Waiting is bounded by deadlines that end in SIGKILL. The rest prepares
 * temporary folders and a fixed environment, and reads, writes and compares files. Problems such
 * as a failed fork are recorded as test failures without stopping the test, so callers still get a
 * result to check.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace th {

// The guard matters: kill() with 0 signals the caller's own process group and with -1 every
// process it may signal, so a run that never started could take down the test program.
void signal_child(int pid, int sig) {
    if (pid > 0) ::kill(pid, sig);
}
// waitpid() with -1 would collect some other child of the test, so a pid that is not positive
// returns -1 without a call.
int reap_child(int pid, int* status, int flags) {
    return pid > 0 ? ::waitpid(pid, status, flags) : -1;
}

namespace {

fs::path base_temp() {
    const char* t = std::getenv("TMPDIR");
    return (t && *t) ? fs::path(t) : fs::path("/tmp");
}

// Merging through a map lets o.env replace an inherited variable instead of adding a second copy.
// With clean_env the child gets o.env alone, apart from the one variable passed on below.
std::vector<std::string> env_strings(const RunOptions& o) {
    std::vector<std::string> out;
    if (!o.clean_env) {
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            std::string_view s(*e);
            auto eq = s.find('=');
            if (eq == std::string_view::npos) continue;
            merged[std::string(s.substr(0, eq))] = std::string(s.substr(eq + 1));
        }
        for (auto& [k, v] : o.env) merged[k] = v;
        for (auto& [k, v] : merged) out.push_back(k + "=" + v);
    } else {
        for (auto& [k, v] : o.env) out.push_back(k + "=" + v);
        // The decoder choice of a suite's second run reaches every program it starts.
        if (const char* v = std::getenv("TOLMO_INFLATE"); v && !o.env.contains("TOLMO_INFLATE"))
            out.push_back(std::string("TOLMO_INFLATE=") + v);
    }
    return out;
}

// The pointers lead into v's strings, so v must outlive the result and stay unchanged. execve()
// needs the closing null.
std::vector<char*> c_array(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Runs only in a forked child and does not return. The vectors are taken by value so that their
// strings can be handed out as mutable char pointers.
[[noreturn]] void exec_child(std::vector<std::string> argv, std::vector<std::string> envs) {
    auto av = c_array(argv);
    auto ev = c_array(envs);
    // Look the program up on the PATH of the environment it will get.
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (auto& e : envs)
        if (e.starts_with("PATH=")) path = e.substr(5);
    if (argv[0].find('/') != std::string::npos) {
        ::execve(av[0], av.data(), ev.data());
    } else {
        // execve() returns only on failure, so falling through means trying the next folder; after
        // the last one, errno describes the last attempt.
        std::stringstream ss(path);
        std::string dir;
        while (std::getline(ss, dir, ':')) {
            std::string full = dir + "/" + argv[0];
            ::execve(full.c_str(), av.data(), ev.data());
        }
    }
    // Descriptor 2 is already the captured error pipe, so the message lands in the caller's
    // Output. _exit() skips exit handlers and the stdio buffers copied from the parent.
    std::string msg = "exec " + argv[0] + ": " + std::strerror(errno) + "\n";
    (void)!::write(2, msg.data(), msg.size());
    ::_exit(127);
}

void set_nonblock(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads until nothing more is waiting; true means the stream may still deliver. The descriptor
// must be non-blocking, or the last read would hang.
bool drain(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        return false;  // end of file or an error (EIO on a closed pty)
    }
}

// Polls instead of blocking so that the timeout can be kept. An exit sets o.code; a death by
// signal sets o.signal and makes the code -1.
void wait_status(int pid, Output& o, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        int r = reap_child(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid " << pid << ": " << std::strerror(errno);
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            signal_child(pid, SIGKILL);
            // A blocking wait is enough here, since SIGKILL cannot be caught or ignored.
            reap_child(pid, &status, 0);
            ADD_FAILURE() << "process timed out and was killed";
            break;
        }
        ::usleep(2000);
    }
    if (WIFEXITED(status)) {
        o.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        o.signal = WTERMSIG(status);
        o.code = -1;
    }
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp() replaces the X characters in place, so templ holds the real name afterwards.
    std::string templ = (base_temp() / "tolmo-test-XXXXXX").string();
    if (!::mkdtemp(templ.data())) {
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    }
    path_ = templ;
}

TempDir::~TempDir() {
    // The error_code overloads are used throughout because an exception leaving a destructor would
    // end the program.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable before removing.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // The iterator enters a folder when it is advanced, so access is granted before that.
        // Links are left out because the permission change would follow them to a target outside
        // the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

Output run(const std::vector<std::string>& argv, const RunOptions& options) {
    Output o;
    // With O_CLOEXEC the original pipe ends vanish at exec, while the dup2() copies on 0, 1 and 2
    // stay. Otherwise the child would hold the write end of its own input and never see end of
    // file.
    int out[2], err[2], in[2];
    if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) || ::pipe2(in, O_CLOEXEC)) {
        ADD_FAILURE() << "pipe failed";
        return o;
    }
    auto envs = env_strings(options);
    const int pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed: " << std::strerror(errno);
        for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]}) ::close(fd);
        return o;
    }
    if (pid == 0) {
        // Code 126 means the working folder could not be entered, and 127 that the program could
        // not be started.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        if (options.input) {
            ::dup2(in[0], 0);
        } else {
            // Without input, a child that reads gets end of file at once instead of waiting on the
            // test's own terminal.
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
        }
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        exec_child(argv, envs);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    // The parent has closed its copies of the write ends, so end of file arrives once the child
    // and whatever inherited them have closed theirs.
    set_nonblock(out[0]);
    set_nonblock(err[0]);
    std::string_view pending =
        options.input ? std::string_view(*options.input) : std::string_view();
    int in_fd = in[1];
    // Empty input is closed straight away, which gives the child an immediate end of file.
    if (!options.input || pending.empty()) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        // Input larger than the pipe would block the parent while the child blocks on output that
        // nobody reads.
        set_nonblock(in_fd);
    }
    bool out_open = true, err_open = true;
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    // The loop ends when both outputs are closed, not when the child exits, so a background
    // process that keeps one open holds the run until the deadline.
    while (out_open || err_open) {
        // The poll result is not examined: each round tries every open descriptor, and the 100 ms
        // limit makes sure the deadline is checked.
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        ::poll(fds, static_cast<nfds_t>(n), 100);
        if (out_open) out_open = drain(out[0], o.out);
        if (err_open) err_open = drain(err[0], o.err);
        if (in_fd >= 0) {
            ssize_t w = ::write(in_fd, pending.data(), pending.size());
            if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
            // Closing after the last byte gives the child its end of file; a lasting write error
            // also ends the feeding.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // This timeout records no failure itself: the caller sees signal SIGKILL and code -1.
            signal_child(pid, SIGKILL);
            break;
        }
    }
    // The child may close its outputs before taking all its input; closing here lets a pending
    // read end before the wait.
    if (in_fd >= 0) ::close(in_fd);
    ::close(out[0]);
    ::close(err[0]);
    // Closed outputs do not mean that the child has exited, so it gets ten more seconds.
    wait_status(pid, o, std::chrono::seconds(10));
    return o;
}

// Searches the PATH of the test process, not the fixed one of a Sandbox.
bool have(std::string_view tool) {
    const char* p = std::getenv("PATH");
    std::stringstream ss(p ? p : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
    return false;
}

// Runs with the inherited environment. False means that a failure has already been recorded, with
// the command and its output.
bool peer(const std::vector<std::string>& argv, const fs::path& cwd) {
    if (!have(argv[0])) {
        ADD_FAILURE() << "peer tool " << argv[0] << " is missing; run scripts/setup --test";
        return false;
    }
    RunOptions o;
    o.cwd = cwd;
    Output r = run(argv, o);
    if (r.code != 0) {
        std::string cmd;
        for (auto& a : argv) cmd += a + " ";
        ADD_FAILURE() << "peer command failed (" << r.code << "): " << cmd << "\n"
                      << r.out << r.err;
        return false;
    }
    return true;
}

fs::path tolmo_path() {
    return TOLMO_BIN;
}

Sandbox::Sandbox() {
    fs::create_directories(tmp());
    // A fixed environment keeps the user's settings out: HOME and TMPDIR stay inside the sandbox,
    // and UTC makes printed times the same on every machine.
    env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
           {"HOME", root().string()},
           {"TMPDIR", tmp().string()},
           {"TZ", "UTC"}};
}

Output Sandbox::tolmo(const std::vector<std::string>& args,
                      std::optional<std::string> input) const {
    std::vector<std::string> argv{tolmo_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.cwd = root();
    o.env = env;
    o.clean_env = true;
    // Sanitizer settings pass through so a report reaches the test output.
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(k); v && !o.env.contains(k)) o.env[k] = v;
    o.input = std::move(input);
    return run(argv, o);
}

// An empty result means that the fixtures are present; otherwise the text is the reason, ready for
// a skip message.
std::optional<std::string> no_fixtures() {
    const fs::path dir = QUORVEL_FIXTURES;
    if (fs::is_directory(dir)) return std::nullopt;
    return "the shared fixtures folder " + dir.string() +
           " (archives made by other tools) is absent; point the CMake option "
           "QUORVEL_FIXTURES at it to run this test";
}

// A missing folder is recorded as a failure, but the path is still returned.
fs::path fixture(std::string_view relative) {
    if (auto missing = no_fixtures()) ADD_FAILURE() << *missing;
    return fs::path(QUORVEL_FIXTURES) / relative;
}

void write_file(const fs::path& path, std::string_view data) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!f) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// An empty result means equal trees. Names, kinds, sizes and contents are compared, but not
// permissions or times; sorted maps put the differences in name order.
std::string compare_trees(const fs::path& expected, const fs::path& actual) {
    auto collect = [](const fs::path& root) {
        std::map<std::string, fs::path> m;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
             it.increment(ec))
            m[fs::relative(it->path(), root).generic_string()] = it->path();
        return m;
    };
    auto a = collect(expected), b = collect(actual);
    std::string diff;
    for (auto& [name, p] : a) {
        auto it = b.find(name);
        if (it == b.end()) {
            diff += "missing: " + name + "\n";
            continue;
        }
        // symlink_status() does not follow links, so a link to a folder does not count as a
        // folder.
        const bool dir_a = fs::is_directory(fs::symlink_status(p));
        const bool dir_b = fs::is_directory(fs::symlink_status(it->second));
        if (dir_a != dir_b) {
            diff += "kind differs: " + name + "\n";
        } else if (!dir_a) {
            // Comparing sizes first spares reading files that cannot be equal.
            if (fs::file_size(p) != fs::file_size(it->second)) {
                diff += "size differs: " + name + "\n";
            } else if (read_file(p) != read_file(it->second)) {
                diff += "content differs: " + name + "\n";
            }
        }
    }
    for (auto& [name, p] : b)
        if (!a.contains(name)) diff += "unexpected: " + name + "\n";
    return diff;
}

// A final newline does not add an empty line, but blank lines inside are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::optional<std::string> no_terminal() {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return std::string("no pseudo-terminal can be opened here (openpty: ") +
               std::strerror(errno) + "; a chroot or container without /dev/pts has none)";
    ::close(master);
    ::close(slave);
    return std::nullopt;
}

// Only the child's input is the terminal. Its output and errors go to pipes, so they stay apart
// from each other and from what the terminal echoes.
PtyRun::PtyRun(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const fs::path& cwd) {
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
        master_ = -1;
        ADD_FAILURE() << "openpty failed: " << std::strerror(errno);
        return;
    }
    // Starting from -1 lets the cleanup skip pipe ends that were never opened.
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
        ADD_FAILURE() << "pipe failed";
        for (int fd : {out[0], out[1], err[0], err[1], slave})
            if (fd >= 0) ::close(fd);
        return;
    }
    RunOptions o;
    o.env = env;
    o.clean_env = true;
    auto envs = env_strings(o);
    const int pid = ::fork();
    if (pid < 0) ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    // setsid() has to come first: only a session leader without a controlling terminal can take
    // the slave as its own.
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(slave, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(master_);
        // When the slave is itself 0, 1 or 2, closing it would close a standard stream just set
        // up.
        if (slave > 2) ::close(slave);
        exec_child(argv, envs);
    }
    pid_ = pid;  // -1 after a failed fork: nothing to signal or reap
    ::close(slave);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    set_nonblock(out_);
    set_nonblock(err_);
    set_nonblock(master_);
}

// After finish() the pid is -1 and only descriptors are closed. Otherwise the child is killed
// first, so the wait that follows cannot hang on a running program.
PtyRun::~PtyRun() {
    signal_child(pid_, SIGKILL);
    reap_child(pid_, nullptr, 0);
    for (int fd : {master_, out_, err_})
        if (fd >= 0) ::close(fd);
}

// Waits for activity on any of the three descriptors, then empties them all into the collected
// texts. It does nothing unless all three are open.
void PtyRun::pump(std::chrono::milliseconds timeout) {
    if (master_ < 0 || out_ < 0 || err_ < 0) return;
    pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {master_, POLLIN, 0}};
    ::poll(fds, 3, static_cast<int>(timeout.count()));
    drain(out_, out_text_);
    drain(err_, err_text_);
    drain(master_, echo_);
}

// Searches everything collected so far, so text that arrived during an earlier call matches too. A
// timeout returns false and records no failure.
bool PtyRun::wait_stderr(std::string_view text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pump(std::chrono::milliseconds(20));
        if (err_text_.find(text) != std::string::npos) return true;
    }
    return false;
}

// On Linux the settings read through the master are those of the slave, so this shows whether the
// child has turned echo off, as for a password prompt.
bool PtyRun::echo_on() const {
    termios t{};
    if (::tcgetattr(master_, &t) != 0) return false;
    return (t.c_lflag & ECHO) != 0;
}

// The bytes arrive as keyboard input, so a child reading by line gets nothing until the text
// includes a newline.
void PtyRun::type(std::string_view text) {
    if (master_ >= 0) (void)!::write(master_, text.data(), text.size());
}

void PtyRun::signal(int sig) {
    signal_child(pid_, sig);
}

// Can succeed once per object: it clears the pid, so a second call records a failure.
Output PtyRun::finish(std::chrono::milliseconds timeout) {
    Output o;
    if (pid_ <= 0) {
        ADD_FAILURE() << "no process was started on a terminal";
        return o;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool done = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // Output is drained while waiting, because a child blocked on a full pipe would never
        // exit.
        pump(std::chrono::milliseconds(20));
        if (reap_child(pid_, &status, WNOHANG) == pid_) {
            done = true;
            break;
        }
    }
    if (!done) {
        signal_child(pid_, SIGKILL);
        reap_child(pid_, &status, 0);
        ADD_FAILURE() << "process on the terminal timed out";
    }
    // A reaped pid may be given to another process, so the destructor must not signal it.
    pid_ = -1;
    // Collects what the child wrote between the last pump and its exit.
    pump(std::chrono::milliseconds(20));
    if (WIFEXITED(status)) o.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
    o.out = out_text_;
    o.err = err_text_;
    return o;
}

}  // namespace th
