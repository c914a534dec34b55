// The terminal tests on a machine that has no pseudo-terminals (a chroot or container without
// /dev/pts): they skip and say why, and nothing is signalled. The test programs run their
// terminal tests again with openpty made to fail and every kill() logged by a preloaded shim.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "harness.hpp"

namespace {

namespace fs = std::filesystem;

// Runs `argv` with the shim preloaded and kills logged to `log`.
th::Output under_shim(const std::vector<std::string>& argv, const fs::path& log,
                      bool fail_openpty) {
    th::RunOptions o;
    o.env["LD_PRELOAD"] = TOLMO_TERMINAL_SHIM;
    o.env["TOLMO_SHIM_KILL_LOG"] = log.string();
    o.env["TOLMO_SHIM_OPENPTY"] = fail_openpty ? "fail" : "";
    // The shim comes before the sanitizer's runtime in the preload order.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] =
        std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    o.timeout = std::chrono::seconds(120);
    return th::run(argv, o);
}

TEST(NoTerminal, TerminalTestsSkipAndSignalNothing) {
    th::TempDir dir;
    // The log catches signals at all: a shell's kill builtin aimed at itself.
    const fs::path control = dir / "control.log";
    th::Output r = under_shim({"sh", "-c", "kill -0 $$"}, control, false);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(th::read_file(control).find(" 0\n"), std::string::npos);

    // Every test that needs a terminal, by program.
    const struct {
        std::string program;
        const char* filter;
        int count;
    } programs[] = {
        {fs::read_symlink("/proc/self/exe").string(),
         "Entry.PasswordPromptDoesNotEcho:Entry.PasswordPromptEmptyLineFails:"
         "Entry.PasswordPromptRefusesATerminalThatKeepsEchoing:"
         "Entry.InterruptAtThePromptIsAUserBreak",
         4},
        {TOLMO_UNIT_TESTS, "ArgsPromptTty.*", 2},
    };
    for (const auto& t : programs) {
        SCOPED_TRACE(t.program);
        const fs::path log = dir / "kill.log";
        r = under_shim({t.program, std::string("--gtest_filter=") + t.filter, "--gtest_color=no"},
                       log, true);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  SKIPPED ] " + std::to_string(t.count) + " tests"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("[  PASSED  ] 0 tests"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("no pseudo-terminal can be opened here (openpty: No such device; a "
                             "chroot or container without /dev/pts has none)"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(fs::exists(log)) << "signals were sent:\n" << th::read_file(log);
    }
}

}  // namespace
