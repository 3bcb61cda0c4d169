// Starts and stops a real httpd on a free loopback port with a generated configuration.
#include "httpd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#ifndef TEST_OUR_MODULE_DIR
#error "TEST_OUR_MODULE_DIR must name the folder of the built modules"
#endif

// An instrumented build (cmake/Sanitizers.cmake) names its sanitizers and their runtime libraries.
#ifndef TEST_SANITIZERS
#define TEST_SANITIZERS ""
#define TEST_SANITIZER_PRELOAD ""
#endif

namespace testsupport {
namespace fs = std::filesystem;

std::string default_mpm() {
    const char* chosen = std::getenv("QUENLO_TEST_MPM");
    return chosen != nullptr && *chosen != '\0' ? chosen : "event";
}

using namespace std::chrono_literals;

namespace {

// The server user, when we run as root: httpd's children drop to it and must read the tree.
constexpr const char* SERVER_USER = "www-data";

bool running_as_root() { return ::geteuid() == 0; }

// Where the server's sanitizer runtimes write their reports, one file per reporting process.
std::string sanitizer_dir(const std::string& root) { return root + "/logs/sanitizers"; }

// Leaks that httpd itself leaves at a child's exit, not ours: a child exits without destroying its
// pools, so what their cleanups would free is still held then. prefork's child makes an allocator for its
// pool and never frees it; compiled expressions (PCRE2, freed by a pool cleanup of ap_pregcomp) and
// mod_ssl's OpenSSL state likewise. Their stacks end in libraries built without frame pointers, so the
// allocating library is all a suppression can name; our code makes no allocators and calls neither
// library directly.
constexpr const char* HTTPD_OWN_LEAKS =
    "leak:apr_allocator_create\n"
    "leak:libpcre2-8.so\n"
    "leak:libcrypto.so\n"
    "leak:libssl.so\n";

// ThreadSanitizer's findings in httpd itself, not ours. httpd and APR are not instrumented, so only
// their intercepted calls (locks, signals, descriptors) can show up; each entry names a frame of httpd.
//   prefork's child stops from its signal handler, which destroys the child's pools, the request's with
//   them, while the request is still inside its handler and so holds the lock ap_process_async_request
//   took for it (r->invoke_mtx): "destroy of a locked mutex".
constexpr const char* HTTPD_OWN_RACES = "mutex:ap_process_async_request\n";

// Options for each sanitizer runtime inside httpd. Reports go to files, since httpd's standard error is
// not the test's. Leak checking stays on: each child process checks at its exit.
std::vector<std::pair<std::string, std::string>> sanitizer_options(const std::string& root) {
    const std::string dir = sanitizer_dir(root);
    return {
        {"ASAN_OPTIONS", "log_path=" + dir + "/asan:detect_leaks=1"},
        {"LSAN_OPTIONS", "suppressions=" + root + "/lsan.supp:print_suppressions=0"},
        {"UBSAN_OPTIONS", "log_path=" + dir + "/ubsan:print_stacktrace=1:halt_on_error=1"},
        // prefork's own signal handler frees memory when a child is told to stop; that is httpd's.
        {"TSAN_OPTIONS",
         "log_path=" + dir + "/tsan:report_signal_unsafe=0:suppressions=" + root + "/tsan.supp:print_suppressions=0"},
    };
}

// The suppression files the options above name; a runtime refuses to start without them.
void write_suppressions(const std::string& root) {
    write_file(root + "/lsan.supp", HTTPD_OWN_LEAKS);
    write_file(root + "/tsan.supp", HTTPD_OWN_RACES);
}

// The environment httpd runs with: ours, plus in an instrumented build the preloaded sanitizer runtime
// (httpd itself is not instrumented, and the runtime must come first in the process) and its options.
std::vector<std::string> server_environment(const std::string& root) {
    std::vector<std::string> env;
    const std::string preload = TEST_SANITIZER_PRELOAD;
    const auto options = sanitizer_options(root);
    std::string user_preload;
    std::vector<std::string> user_options(options.size());
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool taken = false;
        if (!preload.empty()) {
            if (text.rfind("LD_PRELOAD=", 0) == 0) {
                user_preload = text.substr(11);
                taken = true;
            }
            for (std::size_t i = 0; i < options.size(); ++i) {
                if (text.rfind(options[i].first + "=", 0) == 0) {
                    user_options[i] = text.substr(options[i].first.size() + 1);
                    taken = true;
                }
            }
        }
        if (!taken) {
            env.push_back(text);
        }
    }
    if (!preload.empty()) {
        env.push_back("LD_PRELOAD=" + preload + (user_preload.empty() ? "" : ":" + user_preload));
        for (std::size_t i = 0; i < options.size(); ++i) {
            // The user's own options come first; the report path must stay ours.
            const std::string& user = user_options[i];
            env.push_back(options[i].first + "=" + (user.empty() ? "" : user + ":") + options[i].second);
        }
    }
    return env;
}

// Reads (and with `remove`, deletes) the report files below a server root, each under a heading.
std::string sanitizer_report_files(const std::string& root, bool remove) {
    std::error_code error;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(sanitizer_dir(root), error)) {
        const std::string name = entry.path().filename().string();
        const bool report = name.rfind("asan.", 0) == 0 || name.rfind("ubsan.", 0) == 0 || name.rfind("tsan.", 0) == 0;
        if (report && entry.is_regular_file(error)) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files) {
        text += "--- " + file.string() + " ---\n" + read_file(file.string());
        if (remove) {
            fs::remove(file, error);
        }
    }
    return text;
}

// Reports that went to standard error instead of a file: with ASan and UBSan in one process, GCC's UBSan
// runtime leaves its report path to ASan's copy of the common code and writes to standard error, which
// httpd's children share with the error log. Returns each report's first line and what follows it.
std::string sanitizer_reports_in(const std::string& text, const std::string& source) {
    static constexpr const char* MARKERS[] = {": runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                              "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer"};
    constexpr int LINES_KEPT = 60;
    std::string found;
    std::istringstream lines(text);
    int keep = 0;
    for (std::string line; std::getline(lines, line);) {
        for (const char* marker : MARKERS) {
            if (line.find(marker) != std::string::npos) {
                if (found.empty()) {
                    found = "--- " + source + " ---\n";
                }
                keep = LINES_KEPT;
                break;
            }
        }
        if (keep > 0) {
            found += line + "\n";
            --keep;
        }
    }
    return found;
}

// Every server alive in this test program, so that those kept for the whole program (a static of the
// test binary) are stopped, and their sanitizer reports checked, while a failure still counts.
struct ServerRegistry {
    std::mutex mutex;
    std::set<Httpd*> servers;
    bool tests_over = false;
};

ServerRegistry& registry() {
    // Never destroyed: servers held by statics may outlive any other static of this file.
    static auto* instance = new ServerRegistry;
    return *instance;
}

class StopServersAfterLastTest final : public ::testing::Environment {
public:
    void TearDown() override {
        ++rounds_;
        const int repeat = GTEST_FLAG_GET(repeat);
        if (GTEST_FLAG_GET(recreate_environments_when_repeating) && (repeat < 0 || rounds_ < repeat)) {
            return;  // more rounds of the same tests follow
        }
        std::vector<Httpd*> servers;
        {
            std::lock_guard lock(registry().mutex);
            servers.assign(registry().servers.begin(), registry().servers.end());
        }
        for (Httpd* server : servers) {
            server->stop();
        }
        std::lock_guard lock(registry().mutex);
        registry().tests_over = true;
    }

private:
    int rounds_ = 0;
};

[[maybe_unused]] ::testing::Environment* const stop_servers_after_last_test =
    ::testing::AddGlobalTestEnvironment(new StopServersAfterLastTest);

// A sanitizer report is a failure of whatever test is running; once the tests are over, of the program.
void fail_on_sanitizer_reports(const std::string& reports, const std::string& root) {
    if (reports.empty()) {
        return;
    }
    bool tests_over = false;
    {
        std::lock_guard lock(registry().mutex);
        tests_over = registry().tests_over;
    }
    if (!tests_over) {
        ADD_FAILURE() << "httpd in " << root << " wrote sanitizer reports:\n" << reports;
        return;
    }
    std::cerr << "httpd in " << root << " wrote sanitizer reports after the last test:\n" << reports << std::flush;
    std::_Exit(1);
}

void make_readable(const std::string& path) {
    std::error_code ignored;
    fs::permissions(path,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace, ignored);
}

// Errors that httpd logs about its own connection handling, whatever modules and configuration it runs:
// they tell nothing about the code under test. Each is the logging module's tag and the message number.
//   AH03092, "process_lingering_close: apr_pollset_add failure", by the event MPM: after a response on
//   a connection to be closed, a worker could not hand the half-closed socket back to the MPM's poll set
//   ("(9)Bad file descriptor"). httpd 2.4.68 writes it now and then while serving a static file, with no
//   module of ours loaded and no stop under way; it closes that connection and replaces the child.
constexpr std::pair<const char*, const char*> HTTPD_OWN_ERRORS[] = {
    {"[mpm_event:error]", "AH03092:"},
};

// True for an error log line that reports a fault the code or configuration under test may cause: any
// line at level error or worse but httpd's own errors above, and a child ended by a signal (a crash,
// which httpd logs only as a notice: "AH00052: child pid N exit signal Segmentation fault (11)").
bool reports_a_fault(const std::string& line) {
    if (line.find("AH00052:") != std::string::npos) {
        return true;
    }
    for (const auto& [tag, number] : HTTPD_OWN_ERRORS) {
        if (line.find(tag) != std::string::npos && line.find(number) != std::string::npos) {
            return false;
        }
    }
    for (const char* level : {":error]", ":crit]", ":alert]", ":emerg]"}) {
        if (line.find(level) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string module_record_name(const std::string& file_name) {
    std::string base = file_name;
    if (base.rfind("mod_", 0) == 0) {
        base = base.substr(4);
    }
    return base + "_module";
}

// Lays out a server root and writes its configuration; returns the configuration's path.
std::string write_server_root(const HttpdOptions& options, const std::string& root, std::uint16_t port) {
    fs::create_directories(root + "/htdocs");
    fs::create_directories(root + "/logs");
    fs::create_directories(root + "/run");
    // The children write their reports as the server user: anyone may add a file, as in /tmp.
    fs::create_directories(sanitizer_dir(root));
    fs::permissions(sanitizer_dir(root), fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    write_suppressions(root);
    make_readable(root);
    make_readable(root + "/htdocs");
    write_file(root + "/mime.types", "");
    for (const auto& tree : options.document_trees) {
        fs::copy(tree, root + "/htdocs", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    for (const auto& entry : fs::recursive_directory_iterator(root + "/htdocs")) {
        if (entry.is_directory()) {
            make_readable(entry.path().string());
        }
    }

    std::ostringstream conf;
    conf << "ServerRoot \"" << root << "\"\n"
         << "Listen 127.0.0.1:" << port << "\n"
         << "ServerName 127.0.0.1:" << port << "\n"
         << "PidFile \"" << root << "/run/httpd.pid\"\n"
         << "DefaultRuntimeDir \"" << root << "/run\"\n"
         << "ErrorLog \"" << root << "/logs/error.log\"\n"
         << "LogLevel " << options.log_level << "\n"
         << "LoadModule mpm_" << options.mpm << "_module \"" << stock_module_dir() << "/mod_mpm_"
         << options.mpm << ".so\"\n"
         << "LoadModule authz_core_module \"" << stock_module_dir() << "/mod_authz_core.so\"\n"
         << "LoadModule mime_module \"" << stock_module_dir() << "/mod_mime.so\"\n";
    for (const auto& name : options.stock_modules) {
        conf << "LoadModule " << name << "_module \"" << stock_module_dir() << "/mod_" << name << ".so\"\n";
    }
    for (const auto& name : options.our_modules) {
        conf << "LoadModule " << module_record_name(name) << " \"" << our_module(name) << "\"\n";
    }
    if (running_as_root()) {
        conf << "User " << SERVER_USER << "\nGroup " << SERVER_USER << "\n";
    }
    conf << "TypesConfig \"" << root << "/mime.types\"\n"
         << "AddType text/plain .txt .log\n"
         << "AddType text/html .html\n"
         << "DocumentRoot \"" << root << "/htdocs\"\n"
         << "<Directory />\n  AllowOverride None\n  Require all denied\n</Directory>\n"
         << "<Directory \"" << root << "/htdocs\">\n  Require all granted\n</Directory>\n"
         << "Timeout 30\n"
         << "KeepAlive On\n";
    if (!sanitizers().empty()) {
        // A child that changed user is not dumpable, so it can no longer read /proc/self/environ, where
        // UBSan (set up lazily, at its first report) finds its options, nor be stopped by LeakSanitizer's
        // tracer. With a core dump folder httpd keeps its children dumpable; ASan keeps cores off.
        conf << "CoreDumpDirectory \"" << sanitizer_dir(root) << "\"\n";
    }

    const auto expand = [&](const std::string& text) {
        std::string out = replace_all(text, "@ROOT@", root);
        out = replace_all(out, "@DOCROOT@", root + "/htdocs");
        out = replace_all(out, "@PORT@", std::to_string(port));
        out = replace_all(out, "@MODULES@", our_module_dir());
        return replace_all(out, "@STOCK@", stock_module_dir());
    };
    conf << expand(options.global_config) << "\n" << expand(options.config) << "\n";

    const std::string path = root + "/httpd.conf";
    write_file(path, conf.str());
    return path;
}

}  // namespace

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (const auto& text : strings) {
        pointers.push_back(const_cast<char*>(text.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

pid_t spawn_in_group(const std::vector<std::string>& argv, int output_fd, const std::vector<std::string>* env) {
    // Everything the child uses is made before the fork: after it, only async-signal-safe calls.
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> env_pointers = env != nullptr ? c_strings(*env) : std::vector<char*>{};
    char* const* environment = env != nullptr ? env_pointers.data() : environ;
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(output_fd, STDOUT_FILENO);
        ::dup2(output_fd, STDERR_FILENO);
        ::execve(args[0], args.data(), environment);
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so that the group exists before the parent may signal it
    return pid;
}

int open_output_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + path);
    }
    return fd;
}

bool port_accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The parent listens before its children serve, and a child under a sanitizer takes a second or more
// to start: the first request of a test would wait for it. A child that ends the connection (it sent
// nothing) is up.
bool port_served(std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    ::shutdown(fd, SHUT_WR);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wanted{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wanted, 1, static_cast<int>(left.count())) == 0) {
            break;
        }
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    ::close(fd);
    return true;
}

void stop_process_group(pid_t pid, std::chrono::milliseconds grace) {
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

CommandResult run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> env_pointers = c_strings(env);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::execvpe(args[0], args.data(), env_pointers.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    CommandResult result;
    std::array<char, 4096> chunk;
    for (ssize_t n; (n = ::read(pipe_fds[0], chunk.data(), chunk.size())) != 0;) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        result.output.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::vector<std::string> httpd_environment(const std::string& root) {
    std::filesystem::create_directories(sanitizer_dir(root));
    write_suppressions(root);
    return server_environment(root);
}

std::string our_module_dir() { return TEST_OUR_MODULE_DIR; }
std::string stock_module_dir() { return TEST_STOCK_MODULE_DIR; }
std::string httpd_binary() { return TEST_HTTPD_BINARY; }
std::string our_module(const std::string& name) { return our_module_dir() + "/" + name + ".so"; }

std::string sanitizers() { return TEST_SANITIZERS; }

bool sanitized_with(const std::string& sanitizer) {
    std::istringstream list(sanitizers());
    for (std::string name; std::getline(list, name, ',');) {
        if (name == sanitizer) {
            return true;
        }
    }
    return false;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string make_temp_dir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    }
    make_readable(pattern);
    return pattern;
}

void remove_tree(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void write_file(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    out.close();
    std::error_code ignored;
    fs::permissions(path,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read,
                    fs::perm_options::replace, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Httpd::Httpd(HttpdOptions options) : options_(std::move(options)) {
    // A port found free can be taken before httpd binds it; try a few.
    std::string last_error;
    for (int attempt = 0; attempt < 3; ++attempt) {
        root_ = make_temp_dir("httpd-test");
        port_ = free_port();
        const std::string conf = write_server_root(options_, root_, port_);

        const std::vector<std::string> env = server_environment(root_);
        const ConfigCheck check = run_capture({httpd_binary(), "-t", "-f", conf}, env);
        if (check.exit_status != 0) {
            const std::string message = "httpd -t refused the configuration:\n" + check.output +
                                        "\n--- configuration ---\n" + read_file(conf) +
                                        sanitizer_report_files(root_, false);
            remove_tree(root_);
            throw std::runtime_error(message);
        }
        // Reports of the check are those of the start-up code; they count like any other.
        fail_on_sanitizer_reports(
            sanitizer_reports_in(check.output, "httpd -t output") + sanitizer_report_files(root_, true), root_);

        const int log_fd = open_output_file(root_ + "/logs/stderr.log");
        pid_ = spawn_in_group({httpd_binary(), "-f", conf, "-DFOREGROUND"}, log_fd, &env);
        ::close(log_fd);

        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline && running()) {
            if (port_served(port_, deadline)) {
                wait_until_serving(deadline);
                std::lock_guard lock(registry().mutex);
                registry().servers.insert(this);
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        last_error = error_log() + read_file(root_ + "/logs/stderr.log") + sanitizer_report_files(root_, false);
        stop();
        remove_tree(root_);
        if (last_error.find("Address already in use") == std::string::npos) {
            break;
        }
    }
    throw std::runtime_error("httpd did not start:\n" + last_error);
}

Httpd::~Httpd() {
    stop();
    {
        std::lock_guard lock(registry().mutex);
        registry().servers.erase(this);
    }
    const auto* unit = ::testing::UnitTest::GetInstance();
    if (unit != nullptr && unit->failed_test_count() > 0) {
        std::cerr << "--- httpd error log (" << root_ << ") ---\n" << error_log() << "--- end of log ---\n";
    }
    if (std::getenv("KEEP_HTTPD_ROOT") == nullptr) {
        remove_tree(root_);
    }
}

ConfigCheck Httpd::check_config(HttpdOptions options) {
    const std::string root = make_temp_dir("httpd-check");
    const std::string conf = write_server_root(options, root, free_port());
    ConfigCheck result = run_capture({httpd_binary(), "-t", "-f", conf}, server_environment(root));
    // A refused configuration must be refused cleanly: a report while refusing it is a fault too.
    fail_on_sanitizer_reports(
        sanitizer_reports_in(result.output, "httpd -t output") + sanitizer_report_files(root, false), root);
    remove_tree(root);
    return result;
}

std::string Httpd::write_doc(const std::string& relative_path, const std::string& content) const {
    const fs::path path = fs::path(docroot()) / relative_path;
    for (fs::path dir = path.parent_path(); dir.string().size() > docroot().size(); dir = dir.parent_path()) {
        fs::create_directories(dir);
        make_readable(dir.string());
    }
    write_file(path.string(), content);
    return path.string();
}

void Httpd::wait_until_serving(std::chrono::steady_clock::time_point deadline) const {
    // The port opens while httpd still reads its configuration a second time, before it handles
    // signals: a stop then would kill it outright, skipping its shutdown (and module cleanups). Its
    // start-up notice comes once the signals are set; a server that never logs it is taken as ready
    // at the deadline.
    while (std::chrono::steady_clock::now() < deadline && running() &&
           error_log().find("resuming normal operations") == std::string::npos) {
        std::this_thread::sleep_for(10ms);
    }
}

std::string Httpd::error_log() const { return read_file(root_ + "/logs/error.log"); }

std::string Httpd::sanitizer_reports() const {
    const std::string error_log_text = error_log();
    const std::string stderr_text = read_file(root_ + "/logs/stderr.log");
    return sanitizer_report_files(root_, false) +
           sanitizer_reports_in(error_log_text.substr(std::min(error_log_seen_, error_log_text.size())),
                                root_ + "/logs/error.log") +
           sanitizer_reports_in(stderr_text.substr(std::min(stderr_log_seen_, stderr_text.size())),
                                root_ + "/logs/stderr.log");
}

std::string Httpd::take_sanitizer_reports() {
    const std::string reports = sanitizer_reports();
    sanitizer_report_files(root_, true);
    // Logs stay whole for the reader; what was taken is skipped from now on.
    error_log_seen_ = error_log().size();
    stderr_log_seen_ = read_file(root_ + "/logs/stderr.log").size();
    return reports;
}

std::vector<std::string> Httpd::error_lines() const {
    std::vector<std::string> lines;
    std::istringstream log(error_log());
    for (std::string line; std::getline(log, line);) {
        if (reports_a_fault(line)) {
            lines.push_back(line);
        }
    }
    return lines;
}

bool Httpd::running() const {
    if (pid_ <= 0 || exited_) {
        return false;
    }
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_ || (reaped < 0 && errno == ECHILD)) {
        exited_ = true;
    }
    return !exited_;
}

void Httpd::signal(int signal_number) const {
    if (running()) {
        ::kill(pid_, signal_number);
    }
}

bool process_alive(pid_t pid) {
    // A zombie has exited; only its parent's wait is missing.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

std::vector<pid_t> Httpd::children() const {
    std::vector<pid_t> found;
    if (!running()) {
        return found;
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // Fields after the command name (which may hold spaces): state, then the parent's pid.
        const std::string stat = read_file(entry.path().string() + "/stat");
        const std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(name_end + 1));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent && parent == pid_ && state != "Z") {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

bool Httpd::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void Httpd::stop() {
    if (pid_ <= 0) {
        return;
    }
    if (!running()) {
        pid_ = -1;
        fail_on_sanitizer_reports(sanitizer_reports(), root_);
        return;
    }
    stop_process_group(pid_, 10s);
    pid_ = -1;
    // Shutdown runs module code too (pool cleanups, plug-in release), so look only now.
    fail_on_sanitizer_reports(sanitizer_reports(), root_);
}

}  // namespace testsupport
