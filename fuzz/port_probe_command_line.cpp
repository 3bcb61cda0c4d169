// Fuzzes Tavrin's command-line reading, and every run that ends in the usage text. The probe itself is
// never reached: no input may cause a socket, a name lookup or a connection.
#include "fuzz_check.h"
#include "port_probe.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// More arguments add nothing the reader has not seen; fewer keep each run fast.
constexpr std::size_t MAX_ARGUMENTS = 64;

const std::string BANNER = "----- Tavrin V1.0 -----\n";
const std::string USAGE_END =
    "  -v                     Print version and help information\n"
    "  -help                  Print version and help information\n"
    "\n";

// The input's NUL-separated pieces are the arguments; "Tavrin" stands in front as the program name.
std::vector<std::string> arguments(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"Tavrin"};
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (args.size() <= MAX_ARGUMENTS) {
        const std::size_t end = rest.find('\0');
        args.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return args;
}

// A host is only ever a whole argument or the tail of an option argument, never a cut or a mix.
bool host_comes_from(const std::string& host, const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == host || (args[i].size() > 2 && args[i].substr(2) == host)) {
            return true;
        }
    }
    return false;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> args = arguments(data, size);
    std::vector<const char*> argv;
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    const port_probe::CommandLine options = port_probe::read_command_line(argc, argv.data());
    FUZZ_CHECK(options.host.size() < port_probe::HOST_FIELD_SIZE);
    FUZZ_CHECK(options.host.empty() || host_comes_from(options.host, args));

    // A run that would probe is left alone: that path talks to the network.
    if (options.port >= 1 && !options.bad_option && !options.host.empty()) {
        return 0;
    }

    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&buffer, &length);
    FUZZ_CHECK(out != nullptr);
    const int status = port_probe::run(argc, argv.data(), out);
    std::fclose(out);
    const std::string text(buffer, length);
    std::free(buffer);

    FUZZ_CHECK(status == port_probe::EXIT_USAGE);
    FUZZ_CHECK(ends_with(text, USAGE_END));
    FUZZ_CHECK(text.find("Return code") == std::string::npos);
    if (options.port < 1) {
        FUZZ_CHECK(text.rfind(BANNER + "Tavrin is a software", 0) == 0);
    } else if (options.bad_option) {
        FUZZ_CHECK(text.rfind(BANNER + "Usage: Tavrin", 0) == 0);
    } else {
        FUZZ_CHECK(text.rfind("Port=" + std::to_string(options.port) + "\nHost=\n" + BANNER, 0) == 0);
    }
    return 0;
}
