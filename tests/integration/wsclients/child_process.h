// Client programs (Python, Node, a browser) run by the tests, each bounded in time and stopped with all it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace wsclients {

struct ProgramResult {
    int exit_status = -1;  // 128 + the signal's number when a signal ended it
    bool timed_out = false;
    std::string output;  // standard output and error together
};

// Runs argv (argv[0] an absolute path) with this process's environment and waits for its end. A program
// still running after `limit` is killed with its whole process group, so a hung client cannot hang a test.
ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// A program that runs in the background in a process group of its own, output to `output_file`, until
// stop() or the destructor ends the group: for a browser, which does not end by itself.
class BackgroundProgram {
public:
    BackgroundProgram(const std::vector<std::string>& argv, const std::string& output_file);
    ~BackgroundProgram() { stop(); }
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    bool running();
    // SIGTERM to the group, SIGKILL after a grace period; idempotent.
    void stop();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Where the test programs are: set by the build.
std::string source_dir();     // this folder
std::string demo_dir();       // conf/demo: the demo's configuration snippets and documents
std::string node_dir();       // tests/node, with node_modules installed by scripts/install-deps
std::string python_binary();  // Debian's python3, which has python3-websockets
std::string node_binary();
std::string chromium_binary();

}  // namespace wsclients
