// A real httpd for integration tests: generated configuration, free loopback port, clean stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Folders the build knows: our modules, the stock modules, the server binary.
std::string our_module_dir();
std::string stock_module_dir();
std::string httpd_binary();
std::string our_module(const std::string& name);  // absolute path of e.g. "mod_quenlo"

// The sanitizers the build instruments with ("address,undefined", "thread"), empty for a plain build.
// An instrumented build starts httpd with the sanitizer runtime preloaded; every report the server's
// processes write (to logs/sanitizers/ below the server root, or for UBSan beside ASan to the error log)
// makes the running test fail.
std::string sanitizers();
// The environment to start httpd with from a server root: ours, plus in an instrumented build the
// preloaded runtime and report options (reports under ROOT/logs/sanitizers/, made here).
std::vector<std::string> httpd_environment(const std::string& root);
bool sanitized_with(const std::string& sanitizer);  // e.g. "address"

// The MPM a test gets when it names none: QUENLO_TEST_MPM from the environment, else "event". The
// WebSocket tests run once as they are (event: connections parked) and once with "worker" (a thread
// per connection).
std::string default_mpm();

struct HttpdOptions {
    // "event" (default, see default_mpm), "worker" or "prefork".
    std::string mpm = default_mpm();
    // Stock modules to load besides the base set, by short name: "ssl", "bucketeer", "substitute", ...
    std::vector<std::string> stock_modules;
    // Our modules to load with LoadModule, by file name without ".so": "mod_varnel", "mod_tessik", ...
    // The module record name is derived: mod_varnel -> varnel_module.
    std::vector<std::string> our_modules;
    // Appended to the generated configuration. Placeholders: @ROOT@ (server root), @DOCROOT@,
    // @PORT@, @MODULES@ (folder of our built modules and plug-ins), @STOCK@ (stock module folder).
    std::string config;
    // Added to the global part of the configuration before `config`, e.g. MPM tuning.
    std::string global_config;
    std::string log_level = "warn";
    // Folders whose contents are copied into the document root before the server starts (for files that
    // the configuration itself needs, such as a log file's folder).
    std::vector<std::string> document_trees;
};

struct CommandResult {
    int exit_status = -1;  // 128 + the signal's number when a signal ended it
    std::string output;    // standard output and error together
};
using ConfigCheck = CommandResult;  // of `httpd -t`

// Runs a program to its end with exactly the environment `env` ("NAME=value" entries) and captures
// its output. argv[0] without a slash is looked up in PATH.
CommandResult run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// same shape as websocket/core/live_connections.h (LiveConnection): a class that owns what it started (here a
// server process) is made once, never copied, and releases it in its destructor.
class Httpd {
public:
    // Writes the configuration, checks it with -t, starts httpd in the foreground and waits
    // until its port accepts. Throws std::runtime_error (with the error log) on failure.
    explicit Httpd(HttpdOptions options);
    ~Httpd();
    Httpd(const Httpd&) = delete;
    Httpd& operator=(const Httpd&) = delete;

    // Runs only `httpd -t` on a configuration, for directive errors that must be refused.
    static ConfigCheck check_config(HttpdOptions options);

    std::uint16_t port() const { return port_; }
    const std::string& root() const { return root_; }
    std::string docroot() const { return root_ + "/htdocs"; }
    pid_t pid() const { return pid_; }

    // Writes a file below the document root (folders made as needed), readable by the server user.
    std::string write_doc(const std::string& relative_path, const std::string& content) const;

    std::string error_log() const;
    // Lines of the error log that report a fault the code or configuration under test may cause: level
    // error or worse (crit, alert, emerg) and children ended by a signal, less the few errors httpd
    // logs about its own connection handling (the whole log stays in error_log()).
    std::vector<std::string> error_lines() const;

    // Text of the sanitizer reports written so far by the server's processes (empty if none).
    std::string sanitizer_reports() const;
    // The same, removing the report files: for a test that provokes a report on purpose.
    std::string take_sanitizer_reports();

    // Stops the server (SIGTERM, then SIGKILL after a grace period). Idempotent. A sanitizer report
    // left by the server fails the current test (or, after the last test, the test program).
    void stop();
    // True while the server's main process exists.
    bool running() const;

    // Sends a signal to the server's main process, as apachectl does: SIGUSR1 graceful restart,
    // SIGWINCH graceful stop, SIGTERM stop, SIGHUP restart.
    void signal(int signal_number) const;
    // The server's child processes now (its main process's children), in ascending order.
    std::vector<pid_t> children() const;
    // Waits until the main process has exited (after a stop signal); true if it did in time.
    bool wait_exit(std::chrono::milliseconds timeout);

private:
    void wait_until_serving(std::chrono::steady_clock::time_point deadline) const;

    HttpdOptions options_;
    std::string root_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    // The main process ended and was reaped by running() or wait_exit(): its pid is not ours any more.
    mutable bool exited_ = false;
    // How much of the logs take_sanitizer_reports() has already handed out.
    std::size_t error_log_seen_ = 0;
    std::size_t stderr_log_seen_ = 0;
};

// Whether a process exists (and is not a zombie).
bool process_alive(pid_t pid);

// Sends SIGTERM to a child process and reaps it; one that has not ended after `grace` is killed with
// its whole process group.
void stop_process_group(pid_t pid, std::chrono::milliseconds grace);

// Whether something accepts TCP connections on the loopback port.
bool port_accepts(std::uint16_t port);
// Whether the port accepts a connection; if so, waits until `deadline` at most for the server to end it.
bool port_served(std::uint16_t port, std::chrono::steady_clock::time_point deadline);

// `text` with every `from` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to);

// The null-terminated pointer array that exec takes, pointing into `strings`.
std::vector<char*> c_strings(const std::vector<std::string>& strings);

// Forks and runs argv (argv[0] an absolute path) in a process group of its own, so that the group can be
// ended with all it started: standard input from /dev/null, standard output and error on output_fd, and
// the environment `env` ("NAME=value" entries) or, when it is null, this process's. Returns the child's
// pid; throws when fork fails.
pid_t spawn_in_group(const std::vector<std::string>& argv, int output_fd, const std::vector<std::string>* env = nullptr);

// Opens (creating it) a file that a spawned program's output is appended to; the descriptor is closed on exec.
int open_output_file(const std::string& path);

// A loopback port that nothing listens on at the time of the call.
std::uint16_t free_port();

// Makes a temporary folder that the server user can read; removed by remove_tree.
std::string make_temp_dir(const std::string& prefix);
void remove_tree(const std::string& path);
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

}  // namespace testsupport
