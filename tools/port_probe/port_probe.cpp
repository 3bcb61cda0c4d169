// Command-line reading, help texts and the TCP probe of Tavrin.
#include "port_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace port_probe {
namespace {

void print_banner(std::FILE* out) {
    std::fprintf(out, "----- %s V%s -----\n", PROGRAM_NAME, PROGRAM_VERSION);
}

// The description is the program's established version text, kept word for word as its users know it.
// Its build claim is not this source's: it uses POSIX sockets and builds on Unix-like systems only.
void print_version_block(std::FILE* out) {
    print_banner(out);
    std::fprintf(out, "%s is a software that allows you to know if a TCP/IP port is used\n", PROGRAM_NAME);
    std::fprintf(out, "%s sources can be compiled for WIN32 (VC++, GCC CYGWIN, MINGW) or for\n", PROGRAM_NAME);
    std::fprintf(out, "Unix/Linux (GCC)\n");
    std::fprintf(out, "\n");
}

void print_usage_block(std::FILE* out, bool bad_option) {
    if (bad_option) {
        print_banner(out);
    }
    std::fprintf(out, "Usage: %s params [options]\n", PROGRAM_NAME);
    std::fputs("Params:\n"
               "  -s Host                Server to test\n"
               "  -p Port                Port to test\n"
               "Options:\n"
               "  -v                     Print version and help information\n"
               "  -help                  Print version and help information\n"
               "\n",
               out);
}

int finish(std::FILE* out, int code) {
    std::fprintf(out, "Return code = %d\n", code);
    return code;
}

// The four address bytes read as one number with the first byte lowest.
unsigned long address_number(const unsigned char* bytes) {
    return static_cast<unsigned long>(bytes[0]) | static_cast<unsigned long>(bytes[1]) << 8 |
           static_cast<unsigned long>(bytes[2]) << 16 | static_cast<unsigned long>(bytes[3]) << 24;
}

}  // namespace

CommandLine read_command_line(int argc, const char* const* argv) {
    CommandLine options;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr || (arg[0] != '-' && arg[0] != '/')) {
            continue;
        }
        const char letter = static_cast<char>(arg[1] | 0x20);
        // A two-character option takes the next argument as its value, whatever its letter.
        const char* value = "";
        if (std::strlen(arg) > 2) {
            value = arg + 2;
        } else if (i + 1 < argc) {
            value = argv[++i];
        }
        switch (letter) {
            case 'p':
                options.port = std::atoi(value);
                break;
            case 's':
                if (std::strlen(value) >= HOST_FIELD_SIZE) {
                    // It cannot be stored whole, and a shortened name would probe another host.
                    options.bad_option = true;
                    options.host.clear();
                } else {
                    options.host = value;
                }
                break;
            case 'v':
            case 'h':
            case '?':
                break;
            default:
                options.bad_option = true;
                break;
        }
    }
    return options;
}

namespace {

int probe(const CommandLine& options, int fd, std::FILE* out) {
    std::fprintf(out, "Resolve IP address for: %s\n", options.host.c_str());
    std::fflush(out);
    const hostent* host = ::gethostbyname(options.host.c_str());
    if (host == nullptr || host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr ||
        host->h_addrtype != AF_INET) {
        return finish(out, EXIT_UNRESOLVED);
    }

    sockaddr_in address{};
    address.sin_family = static_cast<sa_family_t>(host->h_addrtype);
    address.sin_port = htons(static_cast<std::uint16_t>(options.port & 0xFFFF));
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(host->h_length), sizeof address.sin_addr);
    std::memcpy(&address.sin_addr, host->h_addr_list[0], length);

    unsigned char bytes[4];
    std::memcpy(bytes, &address.sin_addr, sizeof bytes);
    char text[16];
    std::snprintf(text, sizeof text, "%08lX", address_number(bytes));
    std::fprintf(out, "Connect socket to: %s\n", text);
    std::fflush(out);

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::fputs("Failed to connect !\n", out);
        return finish(out, EXIT_CONNECT_FAILED);
    }
    std::fputs("Connected !\n", out);
    return finish(out, EXIT_CONNECTED);
}

}  // namespace

int test_connect(const CommandLine& options, std::FILE* out) {
    // POSIX sockets need no library start-up, so the start-up failure code cannot occur here.
    std::fputs("Create socket: socket(PF_INET,SOCK_STREAM)\n", out);
    const int fd = ::socket(PF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return finish(out, EXIT_NO_SOCKET);
    }
    const int result = probe(options, fd, out);
    // Nothing is sent or received; closing here keeps an in-process caller from leaking the socket.
    ::close(fd);
    return result;
}

int run(int argc, const char* const* argv, std::FILE* out) {
    CommandLine options = read_command_line(argc, argv);
    if (options.port < 1) {
        print_version_block(out);
    } else if (!options.bad_option) {
        std::fprintf(out, "Port=%d\n", options.port);
        std::fprintf(out, "Host=%s\n", options.host.c_str());
        if (!options.host.empty()) {
            return test_connect(options, out);
        }
        options.bad_option = true;
    }
    print_usage_block(out, options.bad_option);
    return EXIT_USAGE;
}

}  // namespace port_probe
