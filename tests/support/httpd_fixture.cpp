// Starts and stops a real httpd on a free loopback port with a generated configuration.
#include "httpd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef TEST_OUR_MODULE_DIR
#error "TEST_OUR_MODULE_DIR must name the folder of the built modules"
#endif

namespace testsupport {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The server user, when we run as root: httpd's children drop to it and must read the tree.
constexpr const char* SERVER_USER = "www-data";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

bool running_as_root() { return ::geteuid() == 0; }

void make_readable(const std::string& path) {
    std::error_code ignored;
    fs::permissions(path,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace, ignored);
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

// Runs a command, capturing its standard output and error together.
ConfigCheck run_capture(const std::vector<std::string>& argv) {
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
        std::vector<char*> args;
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    ConfigCheck result;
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
    make_readable(root);
    make_readable(root + "/htdocs");
    write_file(root + "/mime.types", "");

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

std::string our_module_dir() { return TEST_OUR_MODULE_DIR; }
std::string stock_module_dir() { return TEST_STOCK_MODULE_DIR; }
std::string httpd_binary() { return TEST_HTTPD_BINARY; }
std::string our_module(const std::string& name) { return our_module_dir() + "/" + name + ".so"; }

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

        const ConfigCheck check = run_capture({httpd_binary(), "-t", "-f", conf});
        if (check.exit_status != 0) {
            const std::string message = "httpd -t refused the configuration:\n" + check.output +
                                        "\n--- configuration ---\n" + read_file(conf);
            remove_tree(root_);
            throw std::runtime_error(message);
        }

        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, STDIN_FILENO);
            const int log_fd = ::open((root_ + "/logs/stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(log_fd, STDOUT_FILENO);
            ::dup2(log_fd, STDERR_FILENO);
            const std::string binary = httpd_binary();
            ::execl(binary.c_str(), binary.c_str(), "-f", conf.c_str(), "-DFOREGROUND", static_cast<char*>(nullptr));
            ::_exit(127);
        }

        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline && running()) {
            if (port_accepts(port_)) {
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        last_error = error_log() + read_file(root_ + "/logs/stderr.log");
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
    ConfigCheck result = run_capture({httpd_binary(), "-t", "-f", conf});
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

std::string Httpd::error_log() const { return read_file(root_ + "/logs/error.log"); }

std::vector<std::string> Httpd::error_lines() const {
    std::vector<std::string> lines;
    std::istringstream log(error_log());
    for (std::string line; std::getline(log, line);) {
        for (const char* level : {":error]", ":crit]", ":alert]", ":emerg]"}) {
            if (line.find(level) != std::string::npos) {
                lines.push_back(line);
                break;
            }
        }
    }
    return lines;
}

bool Httpd::running() const {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
}

void Httpd::stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The main process did not stop in time: take its whole process group down.
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
}

}  // namespace testsupport
