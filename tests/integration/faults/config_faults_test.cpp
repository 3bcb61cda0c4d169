// Directive error paths of mod_quenlo, mod_tessik and mod_varnel: each bad configuration is refused
// with its own message, both by `httpd -t` and by an attempt to start the server, never by a signal.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "httpd_fixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::our_module;
using testsupport::stock_module_dir;

struct Outcome {
    bool exited = false;       // false: ended by a signal, or still running at the deadline
    int exit_status = -1;
    int signal = 0;
    bool core_dumped = false;
    std::string output;        // standard output and error together
};

// Runs httpd with `args`, collecting its output; a process still running after `limit` is killed,
// which the caller sees as exited == false (a configuration that should have been refused started).
Outcome run_httpd(const std::string& root, const std::vector<std::string>& args, std::chrono::seconds limit) {
    const std::vector<std::string> environment = testsupport::httpd_environment(root);
    std::vector<char*> envp;
    for (const auto& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        // A crash must show as a signal here, not fill the disk with cores of a big server.
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        const std::string binary = testsupport::httpd_binary();
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool reaped = false;
    std::array<char, 4096> chunk;
    // The pipe stays open as long as httpd (or a child of it) runs; poll it with the deadline.
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(pipe_fds[0], &readable);
        timeval tick{0, 100000};
        const int ready = ::select(pipe_fds[0] + 1, &readable, nullptr, nullptr, &tick);
        if (ready > 0) {
            const ssize_t n = ::read(pipe_fds[0], chunk.data(), chunk.size());
            if (n > 0) {
                outcome.output.append(chunk.data(), static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                break;
            }
        }
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            reaped = true;
            ::close(pipe_fds[0]);
            return outcome;
        }
    }
    ::close(pipe_fds[0]);
    if (!reaped) {
        ::waitpid(pid, &status, 0);
    }
    outcome.exited = WIFEXITED(status);
    outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.core_dumped = WIFSIGNALED(status) && WCOREDUMP(status);
    return outcome;
}

// A server root whose configuration loads our modules and holds `body`, plus a file that is not a
// library, for the plug-in path that names an ordinary file.
class ServerRoot {
public:
    explicit ServerRoot(const std::string& body) : root_(testsupport::make_temp_dir("httpd-faults")) {
        testsupport::write_file(root_ + "/not_a_library.so", "plain text, not a shared object\n");
        std::string conf = "ServerRoot \"" + root_ + "\"\nListen 127.0.0.1:" +
                           std::to_string(testsupport::free_port()) + "\nServerName 127.0.0.1\nPidFile \"" + root_ +
                           "/httpd.pid\"\nDefaultRuntimeDir \"" + root_ + "\"\nErrorLog \"" + root_ +
                           "/error.log\"\nLoadModule mpm_event_module \"" + stock_module_dir() +
                           "/mod_mpm_event.so\"\nLoadModule authz_core_module \"" + stock_module_dir() +
                           "/mod_authz_core.so\"\nLoadModule quenlo_module \"" + our_module("mod_quenlo") +
                           "\"\nLoadModule tessik_module \"" + our_module("mod_tessik") +
                           "\"\nLoadModule varnel_module \"" + our_module("mod_varnel") + "\"\n";
        if (::geteuid() == 0) {
            conf += "User www-data\nGroup www-data\n";
        }
        conf += "DocumentRoot \"" + root_ + "\"\n";
        conf += replace_placeholders(body);
        testsupport::write_file(config(), conf);
    }
    ~ServerRoot() { testsupport::remove_tree(root_); }
    ServerRoot(const ServerRoot&) = delete;
    ServerRoot& operator=(const ServerRoot&) = delete;

    std::string config() const { return root_ + "/httpd.conf"; }
    const std::string& path() const { return root_; }

private:
    std::string replace_placeholders(std::string text) const {
        const std::pair<std::string, std::string> names[] = {{"@MODULES@", testsupport::our_module_dir()},
                                                             {"@ROOT@", root_}};
        for (const auto& [from, to] : names) {
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
                text.replace(at, from.size(), to);
            }
        }
        return text;
    }

    std::string root_;
};

struct FaultCase {
    const char* name;
    std::string config;   // the server configuration after the module lines
    std::string message;  // httpd prints it on the line after "Syntax error on line N of ...:"
};

class BadConfiguration : public ::testing::TestWithParam<FaultCase> {};

std::string escape_regex(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

void expect_clean_refusal(const Outcome& outcome, const std::string& message, const char* how) {
    SCOPED_TRACE(how);
    EXPECT_TRUE(outcome.exited) << "httpd ended by signal " << outcome.signal
                                << (outcome.signal == 0 ? " (or still ran at the deadline)" : "")
                                << (outcome.core_dumped ? ", core dumped" : "") << "\n" << outcome.output;
    EXPECT_NE(outcome.exit_status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("Syntax error on line "), std::string::npos) << outcome.output;
    // The message on a line of its own, after the module's message number where it has one, and before
    // what it is about (a path, the loader's reason).
    EXPECT_TRUE(std::regex_search(outcome.output, std::regex(":\n(QNL[0-9]{5}: )?" + escape_regex(message) + "( .*)?\n")))
        << outcome.output;
}

TEST_P(BadConfiguration, IsRefusedWithItsMessageAndNoCrash) {
    const FaultCase& c = GetParam();
    const ServerRoot root(c.config);
    expect_clean_refusal(run_httpd(root.path(), {"-t", "-f", root.config()}, 20s), c.message, "httpd -t");
    // Without -t httpd goes on to start; the refusal must come before it serves or forks.
    expect_clean_refusal(run_httpd(root.path(), {"-f", root.config(), "-DFOREGROUND"}, 20s), c.message, "start");
}

std::string in_location(const std::string& lines) { return "<Location /ws>\n" + lines + "\n</Location>\n"; }
std::string in_directory(const std::string& lines) { return "<Directory \"@ROOT@\">\n" + lines + "\n</Directory>\n"; }

const std::string PROBE = "  WebSocketHandler @MODULES@/quenlo_probe.so ";
const std::string BRISEL = "  WebSocketHandler @MODULES@/mod_brisel.so ";
const std::string NOT_OPENED = "Could not open WebSocket handler module";
const std::string NO_INIT = "Could not find initialization function in module";
const std::string INVALID = "Invalid response from initialization function";
const std::string TAKES_TWO =
    "WebSocketHandler takes two arguments, Shared library containing WebSocket implementation followed by function "
    "initialization function name";
const std::string NOT_A_FLAG = "SupportDraft75 must be On or Off";
const std::string BAD_WORD = "Boolean word must be either true/false, on/off, yes/no, or 1/0";
const std::string TAKES_ONE = "ViewEnable takes one argument, Enable or disable view processing.";
const std::string LINE_END_ARGUMENTS =
    "VarnelLineEnd takes 1-2 arguments, Use line ending: UNIX|MAC|DOS|ANY|NONE|CUSTOM [char]";
const std::string RULE_ARGUMENTS =
    "VarnelRewriteRule takes two or three arguments, Line-oriented text rewrite rule: From-pattern, To-pattern "
    "[, Flags]";

INSTANTIATE_TEST_SUITE_P(
    Directives, BadConfiguration,
    ::testing::Values(
        FaultCase{"MissingLibrary", in_location("  WebSocketHandler @MODULES@/no_such_plugin.so echo_init"),
                  NOT_OPENED},
        FaultCase{"LibraryIsAFolder", in_location("  WebSocketHandler @MODULES@ echo_init"), NOT_OPENED},
        FaultCase{"LibraryIsNotAnObject", in_location("  WebSocketHandler not_a_library.so echo_init"), NOT_OPENED},
        FaultCase{"MissingSymbol", in_location(BRISEL + "no_such_init"), NO_INIT},
        FaultCase{"NullDescriptor", in_location(PROBE + "null_init"), INVALID},
        FaultCase{"RecordTooSmall", in_location(PROBE + "short_size_init"), INVALID},
        FaultCase{"UnknownInterfaceVersion", in_location(PROBE + "bad_version_init"), INVALID},
        FaultCase{"NoDataCallback", in_location(PROBE + "no_data_init"), INVALID},
        // A plug-in already loaded in the same section must be released cleanly when a later one fails.
        FaultCase{"BadDescriptorAfterGoodOne", in_location(BRISEL + "echo_init\n" + PROBE + "null_init"), INVALID},
        FaultCase{"HandlerNoArguments", in_location("  WebSocketHandler"), TAKES_TWO},
        FaultCase{"HandlerOneArgument", in_location(BRISEL), TAKES_TWO},
        FaultCase{"HandlerThreeArguments", in_location(BRISEL + "echo_init extra"), TAKES_TWO},
        // httpd counts an empty quoted word as no word at all.
        FaultCase{"HandlerEmptyWords", in_location("  WebSocketHandler \"\" \"\""), TAKES_TWO},
        FaultCase{"HandlerAtServerLevel", "WebSocketHandler @MODULES@/mod_brisel.so echo_init\n",
                  "WebSocketHandler not allowed here"},
        FaultCase{"Draft75NotAFlag", in_location("  SupportDraft75 maybe"), NOT_A_FLAG},
        FaultCase{"Draft75NoArgument", in_location("  SupportDraft75"), NOT_A_FLAG},
        FaultCase{"Draft75AtServerLevel", "SupportDraft75 On\n", "SupportDraft75 not allowed here"},
        FaultCase{"ViewEnableNumber", in_directory("  ViewEnable 2"), BAD_WORD},
        FaultCase{"ViewEnableLongerWord", in_directory("  ViewEnable enabled"), BAD_WORD},
        FaultCase{"ViewEnableWildcard", in_directory("  ViewEnable o*"), BAD_WORD},
        FaultCase{"ViewEnableNoArgument", in_directory("  ViewEnable"), TAKES_ONE},
        FaultCase{"ViewEnableEmptyWord", "ViewEnable \"\"\n", TAKES_ONE},
        FaultCase{"ViewEnableTwoArguments", in_directory("  ViewEnable On Off"), TAKES_ONE},
        // The viewer's refusal after a plug-in was loaded: the plug-in is unloaded with the failed configuration.
        FaultCase{"ViewerFaultAfterPlugin", in_location(BRISEL + "echo_init\n  ViewEnable bogus"), BAD_WORD},
        FaultCase{"LineEndUnknownScheme", in_location("  VarnelLineEnd sideways"), "Unknown lineend scheme"},
        FaultCase{"LineEndCustomWithoutCharacter", "VarnelLineEnd custom\n",
                  "You must specify the custom lineend character."},
        FaultCase{"LineEndNoArgument", in_directory("  VarnelLineEnd"), LINE_END_ARGUMENTS},
        FaultCase{"LineEndThreeArguments", in_location("  VarnelLineEnd custom ; x"), LINE_END_ARGUMENTS},
        FaultCase{"RuleOneArgument", in_location("  VarnelRewriteRule colour"), RULE_ARGUMENTS},
        FaultCase{"RuleFourArguments", in_location("  VarnelRewriteRule a b R x"), RULE_ARGUMENTS},
        FaultCase{"RuleEmptyFromPattern", in_location("  VarnelRewriteRule \"\" x"), RULE_ARGUMENTS},
        FaultCase{"RuleBadRegularExpression", in_location("  VarnelRewriteRule ( x R"),
                  "VarnelRewriteRule: cannot compile the regular expression '('"},
        // Rules compiled before the failing one are released with the refused configuration.
        FaultCase{"BadRuleAfterGoodOnes", in_location("  VarnelRewriteRule a b\n  VarnelRewriteRule x+ y R\n"
                                                      "  VarnelRewriteRule [ y R"),
                  "VarnelRewriteRule: cannot compile the regular expression '['"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
