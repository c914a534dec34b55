// The program entry end to end: help, refusals, banner, JSON failures, the password prompt and
// interruption.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "json_check.hpp"
#include "quorvel/utf8.hpp"

namespace {

using th::Output;
using th::Sandbox;

// Starts the real tolmo program as a child process and checks its exit code, standard output and
// standard error, in many places word for word. Plain runs go through a sandbox that supplies the
// folder and environment. Prompt tests need a terminal: Prompted starts the program on a
// pseudo-terminal and waits for the question, then the test types or signals, and finish()
// collects the result. A user error ends with 7 and an interruption with 255; with -json the
// failure moves from standard error into one JSON object on standard output.
constexpr std::string_view BANNER = "TOLMO 9.9.9 x64 (Quorvel command line)";

TEST(Entry, NoArgumentsPrintsGeneralHelp) {
    Sandbox sb;
    // The first element spells out its type, and the braced lists after it are converted to that
    // same vector of strings.
    for (auto args : {std::vector<std::string>{}, {"-?"}, {"help"}, {"/?"}, {"--help"}}) {
        Output r = sb.tolmo(args);
        EXPECT_EQ(r.code, 0);
        // The output opens with an empty line, then the banner; on failure 80 characters are
        // enough to see what came instead.
        EXPECT_TRUE(r.out.starts_with("\n" + std::string(BANNER))) << r.out.substr(0, 80);
        EXPECT_NE(
            r.out.find("Usage:     tolmo <command> -<switch 1> -<switch N> <archive> <files...>"),
            std::string::npos);
        EXPECT_NE(r.out.find("<Exit codes>"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Entry, HelpTopics) {
    Sandbox sb;
    struct Case {
        std::vector<std::string> args;
        std::string title;
    } cases[] = {
        {{"help", "x"}, "x - Extract files with full path"},
        {{"help", "-x"}, "x - Extract files with full path"},
        {{"help", "/x"}, "x - Extract files with full path"},
        {{"help", "--x"}, "x - Extract files with full path"},
        {{"x", "-?"}, "x - Extract files with full path"},
        {{"t", "-h"}, "t - Test archive files"},
        {{"help", "lt"}, "l, v - List archive contents"},
        {{"help", "v"}, "l, v - List archive contents"},
        {{"a", "-help", "-json"}, "a - Add files to archive"},  // help is always text
    };
    // A topic is found by the bare word or with -, / or -- before it, and a help switch after a
    // command gives the same page. lt and v have no page of their own and lead to the shared one
    // for l.
    for (const auto& c : cases) {
        Output r = sb.tolmo(c.args);
        EXPECT_EQ(r.code, 0) << c.args[0];
        EXPECT_NE(r.out.find(c.title), std::string::npos) << c.title << "\n" << r.out;
        EXPECT_TRUE(r.out.ends_with("\n\n")) << c.title;
    }
    Output r = sb.tolmo({"help", "k"});
    EXPECT_EQ(r.code, 7);
    // The whole of standard error is compared: this message has no "ERROR: " before it, unlike the
    // same complaint about an unknown command in the next test.
    EXPECT_EQ(r.err, "unknown command \"k\". Run \"tolmo -?\" for the list of commands\n");
    EXPECT_EQ(r.out, "");
    // A bad switch after -? still fails.
    r = sb.tolmo({"x", "-?", "-bogus"});
    EXPECT_EQ(r.code, 7);
    EXPECT_NE(r.err.find("unknown switch -bogus"), std::string::npos) << r.err;
}

TEST(Entry, RefusedAndUnknownCommands) {
    Sandbox sb;
    const std::pair<std::string, std::string> cases[] = {
        {"c", "archive comments are not supported"},
        {"CW", "archive comments are not supported"},
        {"i", "the i (find string) command is not supported"},
        {"k", "archive locking is a RAR feature and is not supported"},
        {"s", "self-extracting archives are not supported"},
        {"rn", "the rn (rename) command is not supported"},
        {"rr", "recovery records are a RAR feature and are not supported"},
        {"rv", "recovery records are a RAR feature and are not supported"},
        {"ch", "the ch command is not supported; use a or u"},
        {"Zap", "unknown command \"zap\". Run \"tolmo -?\" for the list of commands"},
    };
    // No a.zip exists here, so the refusal rests on the command word alone. CW and Zap show that
    // letter case does not matter; the unknown word is quoted back in lower case.
    for (const auto& [word, message] : cases) {
        Output r = sb.tolmo({word, "a.zip"});
        EXPECT_EQ(r.code, 7) << word;
        EXPECT_EQ(r.err, "ERROR: " + message + "\n") << word;
        EXPECT_EQ(r.out, "") << word;  // refused before the banner
    }
    Output r = sb.tolmo({"x"});
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.err, "ERROR: x: no archive name given. Run \"tolmo -?\" for usage\n");
}

TEST(Entry, JsonFailureEnvelopes) {
    Sandbox sb;
    // -json alone is taken as the command word; the pre-scan still makes the failure JSON.
    Output r = sb.tolmo({"-json"});
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.err, "");
    // The keys are compared as a list, so their order is checked as well as their names.
    EXPECT_EQ(th::py_json(r.out,
                          "print(keys(doc)); print(get(doc,'ok'), get(doc,'exit_code'), "
                          "get(doc,'exit_name'), get(doc,'warnings'))"),
              "['ok', 'exit_code', 'exit_name', 'error', 'warnings']\nFalse 7 user_error []\n");
    // The same answer byte for byte: no spaces between the parts, the quotes inside the message
    // escaped, and a single newline at the end.
    EXPECT_EQ(r.out,
              "{\"ok\":false,\"exit_code\":7,\"exit_name\":\"user_error\",\"error\":\"unknown "
              "command \\\"-json\\\". Run \\\"tolmo -?\\\" for the list of commands\","
              "\"warnings\":[]}\n");

    // The pre-scan ignores case and looks past "--".
    r = sb.tolmo({"zap", "--", "-JSON"});
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(th::py_json(r.out, "print(get(doc,'error'))"),
              "unknown command \"zap\". Run \"tolmo -?\" for the list of commands\n");
    r = sb.tolmo({"x", "-Json"});
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(th::py_json(r.out, "print(get(doc,'error'))"),
              "x: no archive name given. Run \"tolmo -?\" for usage\n");

    // Control characters in a message: short escapes for tab, four-digit form for the rest.
    r = sb.tolmo({std::string("a\x01\tb\x1b\"\\"), "-json"});
    EXPECT_EQ(r.code, 7);
    EXPECT_NE(r.out.find(R"(a\u0001\tb\u001b\"\\)"), std::string::npos) << r.out;
    // Parsing the output must give the original characters back; repr makes the control characters
    // visible in the comparison.
    EXPECT_EQ(th::py_json(r.out, "print(repr(get(doc,'error')))"),
              "'unknown command \"a\\x01\\tb\\x1b\"\\\\\". Run \"tolmo -?\" for the list of "
              "commands'\n");
}

TEST(Entry, BannerRules) {
    Sandbox sb;
    const std::string banner = "\n" + std::string(BANNER);
    // The archive is not there, yet the banner is, so it comes before the archive is opened.
    EXPECT_TRUE(sb.tolmo({"l", "a.zip"}).out.starts_with(banner));
    EXPECT_TRUE(sb.tolmo({"L", "a.zip"}).out.starts_with(banner));
    // -idq, -inul and -json silence the banner for l. The p command goes without it unasked, since
    // its standard output carries the members' own bytes.
    for (auto args : {std::vector<std::string>{"l", "a.zip", "-idq"},
                      {"l", "a.zip", "-inul"},
                      {"l", "a.zip", "-json"},
                      {"p", "a.zip"}}) {
        Output r = sb.tolmo(args);
        // The label is the switch, or the command word for the one case that has just two
        // arguments.
        EXPECT_EQ(r.out.find(BANNER), std::string::npos) << args[2 < args.size() ? 2 : 0];
    }
}

// Engine messages are English unless QUORVEL_LANG chooses otherwise (the locale alone does not);
// the command line's own texts stay English.
TEST(Entry, EngineMessagesFollowQuorvelLang) {
    const std::string english = "ERROR: Unrecognised archive format\n";
    const std::string chinese = "ERROR: 无法识别的压缩格式\n";
    // An unset QUORVEL_LANG and an empty one differ: with LANG at zh_CN.UTF-8 the first gives
    // English, the second Chinese. A set value wins over LC_ALL.
    const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
        {{}, english},
        {{{"LANG", "zh_CN.UTF-8"}}, english},
        {{{"QUORVEL_LANG", "zh"}}, chinese},
        {{{"QUORVEL_LANG", "zh"}, {"LC_ALL", "en_US.UTF-8"}}, chinese},
        {{{"QUORVEL_LANG", ""}, {"LANG", "zh_CN.UTF-8"}}, chinese},  // empty: the locale decides
    };
    for (const auto& [env, message] : cases) {
        SCOPED_TRACE(testing::PrintToString(env));
        // A sandbox for each case keeps the variables of one case from reaching the next.
        Sandbox sb;
        for (const auto& [k, v] : env) sb.env[k] = v;
        th::write_file(sb / "notes.txt", "not an archive");
        Output r = sb.tolmo({"t", "notes.txt", "-idq"});
        EXPECT_EQ(r.code, 6);
        EXPECT_EQ(r.err, message);
        r = sb.tolmo({"t", "none.zip", "-idq"});
        // A missing file is reported by the command line itself, so this text is the same in all
        // five environments.
        EXPECT_EQ(r.err, "ERROR: cannot open none.zip: no such file\n");
    }
}

TEST(Entry, BarePasswordWithoutTerminalFails) {
    Sandbox sb;
    const std::string message =
        "-p without a password needs an interactive console; give it as -p<password>";
    // Standard input from a file: refused without reading it.
    Output r = sb.tolmo({"l", "a.zip", "-p"}, std::string("secret\n"));
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.err, "ERROR: " + message + "\n");
    r = sb.tolmo({"t", "a.zip", "-hp", "-json"});
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(th::py_json(r.out, "print(get(doc,'error'))"), message + "\n");
}

// Returns from its constructor once the prompt is on standard error, so that a test types or
// signals while the program is really asking. The run is declared after the sandbox and is
// therefore destroyed first, while the sandbox's folder still exists. A prompt that does not come
// within 20 seconds is recorded as a failure but does not stop the test.
struct Prompted {
    Sandbox sb;
    std::unique_ptr<th::PtyRun> run;
    explicit Prompted(std::vector<std::string> args) {
        std::vector<std::string> argv{th::tolmo_path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        run = std::make_unique<th::PtyRun>(argv, sb.env, sb.root());
        EXPECT_TRUE(run->wait_stderr("Enter password: ", std::chrono::seconds(20)));
    }
};

TEST(Entry, PasswordPromptDoesNotEcho) {
    TH_NEED_TERMINAL();
    // Two passwords are attached to their switches, one in upper case; the bare -p at the end is
    // what brings up the prompt and keeps the process alive while its command line is read.
    Prompted p({"l", "a.zip", "-psecret1", "-HPsecret2", "-p"});
    // The passwords given on the command line are no longer visible in the process list.
    std::ifstream cmdline("/proc/" + std::to_string(p.run->pid()) + "/cmdline");
    std::stringstream ss;
    ss << cmdline.rdbuf();
    EXPECT_EQ(ss.str().find("secret1"), std::string::npos);
    EXPECT_EQ(ss.str().find("secret2"), std::string::npos);
    // Finding the archive name proves that a real command line was read; an empty read would pass
    // the two checks above.
    EXPECT_NE(ss.str().find("a.zip"), std::string::npos);

    p.run->type("typed-secret\n");
    Output r = p.run->finish(std::chrono::seconds(20));
    EXPECT_EQ(p.run->echoed().find("typed-secret"), std::string::npos) << p.run->echoed();
    // No archive was made, so success is not asked for, just that the failure is not the prompt's
    // own code 7.
    EXPECT_NE(r.code, 7) << r.err;  // the prompt succeeded and the command ran
    EXPECT_EQ(r.err.find("typed-secret"), std::string::npos);
    EXPECT_EQ(r.out.find("typed-secret"), std::string::npos);
}

TEST(Entry, PasswordPromptEmptyLineFails) {
    TH_NEED_TERMINAL();
    Prompted p({"l", "a.zip", "-p"});
    p.run->type("\n");
    // An empty line counts as no password and gets the same refusal as a missing console.
    Output r = p.run->finish(std::chrono::seconds(20));
    EXPECT_EQ(r.code, 7);
    EXPECT_NE(r.err.find("ERROR: -p without a password needs an interactive console"),
              std::string::npos)
        << r.err;
}

// Failing runs never show the password given, in text or in JSON.
TEST(Entry, PasswordIsNeverShown) {
    Sandbox sb;
    th::write_file(sb / "secret.txt", "top secret\n");
    // The member is locked with another password than the one the runs give, so those that get as
    // far as the data fail too.
    ASSERT_TRUE(th::peer({"zip", "-q", "-P", "right", "enc.zip", "secret.txt"}, sb.root()));
    const std::string pw = "-pS3cr3tWord";
    for (const auto& args : {std::vector<std::string>{"t", "enc.zip", pw},
                             {"x", "enc.zip", "out/", pw, "-json"},
                             {"p", "enc.zip", pw},
                             {"l", "missing.zip", "-hpS3cr3tWord", "-json"},
                             {"x", "enc.zip", pw, "-bogus"},
                             {"x", "enc.zip", pw, "-bogus", "-json"},
                             // Typed before the command word, where it is not a switch.
                             {pw, "x", "enc.zip"},
                             {"-HPS3cr3tWord", "l", "enc.zip", "-json"}}) {
        SCOPED_TRACE(args[0] + " " + args.back());
        Output r = sb.tolmo(args);
        EXPECT_NE(r.code, 0);
        // In any letter case: unknown command words are shown lower-cased.
        EXPECT_EQ(quorvel::utf8::ascii_lower(r.out + r.err).find("s3cr3tword"), std::string::npos)
            << r.out << r.err;
    }
}

// A terminal whose echo cannot be turned off: the prompt fails before it asks, and nothing
// typed is read.
TEST(Entry, PasswordPromptRefusesATerminalThatKeepsEchoing) {
    TH_NEED_TERMINAL();
    for (const char* mode : {"fail", "ignore"}) {
        SCOPED_TRACE(mode);
        Sandbox sb;
        sb.env["LD_PRELOAD"] = TOLMO_TCSETATTR_SHIM;
        sb.env["TOLMO_SHIM_TCSETATTR"] = mode;
        // The shim comes before the sanitizer's runtime in the preload order.
        const char* asan = std::getenv("ASAN_OPTIONS");
        // The option is appended to those already set: detect_leaks=1 becomes
        // detect_leaks=1:verify_asan_link_order=0. With nothing set the colon is left out.
        sb.env["ASAN_OPTIONS"] =
            std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
        // Prompted would wait for a question that must not appear here, so the terminal run is
        // started directly.
        th::PtyRun run({th::tolmo_path().string(), "l", "a.zip", "-p"}, sb.env, sb.root());
        Output r = run.finish(std::chrono::seconds(20));
        EXPECT_EQ(r.code, 7) << r.err;
        // Comparing the whole of standard error also proves that "Enter password: " was not
        // printed.
        EXPECT_EQ(r.err,
                  "ERROR: -p without a password needs an interactive console; give it as "
                  "-p<password>\n");
        EXPECT_TRUE(run.echo_on());
    }
}

TEST(Entry, InterruptAtThePromptIsAUserBreak) {
    TH_NEED_TERMINAL();
    for (int sig : {SIGINT, SIGTERM}) {
        for (bool json : {false, true}) {
            std::vector<std::string> args{"x", "a.zip", "-p"};
            if (json) args.push_back("-json");
            Prompted p(args);
            // Seeing echo off before the signal gives the later check its meaning: echo found on
            // afterwards was put back by the program.
            EXPECT_FALSE(p.run->echo_on());
            p.run->signal(sig);
            Output r = p.run->finish(std::chrono::seconds(20));
            // The program must end by itself with 255 rather than be killed by the signal, or it
            // could not restore the terminal or report the break.
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.code, 255) << sig;
            EXPECT_TRUE(p.run->echo_on()) << "the terminal was left without echo";
            if (json) {
                EXPECT_EQ(th::py_json(r.out, "print(get(doc,'error'), get(doc,'exit_name'))"),
                          "user break user_break\n");
            } else {
                EXPECT_NE(r.err.find("ERROR: user break"), std::string::npos) << r.err;
            }
        }
    }
}

}  // namespace

namespace {

// true exits at once and the sleep gives it time to, so the pipe has no reader when help is
// written. The shell answers with the status of true, the last command of the pipeline, which is
// why the code is 0 and tolmo's own status travels on standard error. 141 is 128 plus 13, the
// number of SIGPIPE; other statuses are accepted.
TEST(Entry, ClosedPipeIsAWriteErrorNotASignal) {
    // The reader is gone before tolmo writes; a default SIGPIPE would kill it (status 141).
    th::Output r =
        th::run({"bash", "-c", "{ sleep 0.3; \"$0\" -?; echo \"status=$?\" >&2; } | true",
                 th::tolmo_path().string()});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("status="), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("status=141"), std::string::npos) << r.err;
}

}  // namespace
