// Tavrin: tells whether a TCP port on a host accepts connections.
#pragma once

#include <cstdio>
#include <string>

namespace port_probe {

inline constexpr const char* PROGRAM_NAME = "Tavrin";
inline constexpr const char* PROGRAM_VERSION = "1.0";

// Capacity of the host field, terminator included; a longer host is refused, never cut.
inline constexpr std::size_t HOST_FIELD_SIZE = 256;

inline constexpr int EXIT_CONNECTED = 0;
inline constexpr int EXIT_STARTUP_FAILED = 4;  // for sockets that need a start-up call; never on POSIX
inline constexpr int EXIT_UNRESOLVED = 5;
inline constexpr int EXIT_NO_SOCKET = 6;
inline constexpr int EXIT_CONNECT_FAILED = 7;
inline constexpr int EXIT_USAGE = -1;

struct CommandLine {
    std::string host;       // empty until -s gives one
    int port = 0;           // below 1 means "no usable port"
    bool bad_option = false;
};

// Reads the arguments after the program name, left to right.
CommandLine read_command_line(int argc, const char* const* argv);

// Tries one TCP connection to the first IPv4 address of `host`, printing each step.
int test_connect(const CommandLine& options, std::FILE* out);

// The whole program: reads the command line, prints, probes; returns the exit status (-1 for usage).
int run(int argc, const char* const* argv, std::FILE* out);

}  // namespace port_probe
