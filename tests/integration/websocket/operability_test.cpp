// What an administrator sees of mod_quenlo through a real httpd: the numbered error-log lines of a plug-in
// that cannot be loaded, a refused handshake, a size-limit close and a graceful stop, and the WebSocket
// section of mod_status's server-status page for connections spread over two locations and two children.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "websocket_server.h"

namespace {

using testsupport::Httpd;
using testsupport::HttpdOptions;
using testsupport::Rfc6455Client;
using namespace std::chrono_literals;

// Two children (event or worker), each with a few threads, mod_status, and two echo locations, one
// with a small message limit and one whose plug-in refuses every connection.
HttpdOptions operability_server() {
    HttpdOptions options;
    options.stock_modules = {"status"};
    options.our_modules = {"mod_quenlo"};
    options.log_level = "info quenlo:debug";
    options.global_config = "StartServers 2\nServerLimit 2\nThreadLimit 8\nThreadsPerChild 8\nMaxRequestWorkers 16\n"
                            "MinSpareThreads 1\nMaxSpareThreads 16\n";
    options.config = "<Location /a>\n  SetHandler websocket-handler\n"
                     "  WebSocketHandler @MODULES@/mod_brisel.so echo_init\n</Location>\n"
                     "<Location /b>\n  SetHandler websocket-handler\n"
                     "  WebSocketHandler @MODULES@/mod_brisel.so echo_init\n</Location>\n"
                     "<Location /small>\n  SetHandler websocket-handler\n"
                     "  WebSocketHandler @MODULES@/mod_brisel.so echo_init\n  WebSocketMaxMessageSize 16\n</Location>\n"
                     "<Location /refuse>\n  SetHandler websocket-handler\n"
                     "  WebSocketHandler @MODULES@/quenlo_probe.so refuse_init\n</Location>\n"
                     "<Location /server-status>\n  SetHandler server-status\n</Location>\n";
    return options;
}

std::unique_ptr<Rfc6455Client> open_connection(const Httpd& httpd, const std::string& path) {
    auto client = std::make_unique<Rfc6455Client>(httpd.port());
    auto request = testsupport::rfc6455_request(path);
    request.host = "127.0.0.1:" + std::to_string(httpd.port());
    const auto response = client->handshake(request);
    EXPECT_EQ(response.status, 101) << response.raw;
    return client;
}

std::uint16_t local_port(Rfc6455Client& client) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(client.socket().fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The error-log lines that hold every one of `parts`.
std::vector<std::string> log_lines_with(const Httpd& httpd, const std::vector<std::string>& parts) {
    std::vector<std::string> found;
    std::istringstream log(httpd.error_log());
    for (std::string line; std::getline(log, line);) {
        if (std::all_of(parts.begin(), parts.end(),
                        [&](const std::string& part) { return line.find(part) != std::string::npos; })) {
            found.push_back(line);
        }
    }
    return found;
}

std::vector<std::string> wait_for_log(const Httpd& httpd, const std::vector<std::string>& parts) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        auto found = log_lines_with(httpd, parts);
        if (!found.empty() || std::chrono::steady_clock::now() > deadline) {
            return found;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// The process that served a connection, from its handshake's debug line ("[pid N:tid M] ... [client
// 127.0.0.1:PORT] QNL00013: ...").
long served_by(const Httpd& httpd, Rfc6455Client& client) {
    const auto lines = wait_for_log(httpd, {"QNL00013", "127.0.0.1:" + std::to_string(local_port(client)) + "]"});
    if (lines.empty()) {
        return -1;
    }
    const std::size_t at = lines.front().find("[pid ");
    return at == std::string::npos ? -1 : std::stol(lines.front().substr(at + 5));
}

std::map<std::string, std::string> status_auto(const Httpd& httpd) {
    std::map<std::string, std::string> figures;
    const auto response = testsupport::http_get(httpd.port(), "/server-status?auto");
    EXPECT_EQ(response.status, 200) << response.raw;
    std::istringstream body(response.body);
    for (std::string line; std::getline(body, line);) {
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            figures[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return figures;
}

// The ?auto line prefix of a location's figures ("WebSocketLocation[N]"), or "" when it is not listed.
std::string location_prefix(const std::map<std::string, std::string>& figures, const std::string& location) {
    for (const auto& [key, value] : figures) {
        if (key.rfind("WebSocketLocation[", 0) == 0 && key.size() > 4 && key.substr(key.size() - 4) == "Name" &&
            value == location) {
            return key.substr(0, key.size() - 4);
        }
    }
    return "";
}

bool wait_for_figure(const Httpd& httpd, const std::string& key, const std::string& value) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (status_auto(httpd)[key] == value) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A clean close from the client: Close 1000, then the server's answer.
void close_normally(Rfc6455Client& client) {
    client.send(testsupport::masked_close(1000));
    const auto answer = client.read_frame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->opcode(), 8);
    EXPECT_EQ(answer->close_code(), 1000);
}

TEST(Operability, MissingPluginLibraryFailsTheConfigTestWithTheLoadersReasonAndThePath) {
    HttpdOptions options;
    options.our_modules = {"mod_quenlo"};
    options.config = "<Location /gone>\n  SetHandler websocket-handler\n"
                     "  WebSocketHandler /nonexistent/quenlo/missing_plugin.so echo_init\n</Location>\n";
    const auto check = Httpd::check_config(options);
    EXPECT_NE(check.exit_status, 0);
    EXPECT_NE(check.output.find("QNL00004: Could not open WebSocket handler module "
                                "/nonexistent/quenlo/missing_plugin.so: "),
              std::string::npos)
        << check.output;
    // dlopen's own words for a file that is not there.
    EXPECT_NE(check.output.find("No such file or directory"), std::string::npos) << check.output;
}

TEST(Operability, RefusalsAndClientCausedEndingsAreLoggedAtInfoAndEachHandshakeAndCloseAtDebug) {
    Httpd httpd(operability_server());

    // A version the module does not speak.
    {
        testsupport::RawClient socket(httpd.port());
        auto request = testsupport::rfc6455_request("/a");
        request.host = "127.0.0.1:" + std::to_string(httpd.port());
        request.websocket_version = "8";
        socket.send(request.bytes());
        const auto response = testsupport::parse_http_response(socket.read_to_close());
        EXPECT_EQ(response.status, 426);
    }
    EXPECT_EQ(wait_for_log(httpd, {"[quenlo:info]", "QNL00007: WebSocket handshake refused with 426",
                                   "Sec-WebSocket-Version: 8"})
                  .size(),
              1u)
        << httpd.error_log();

    // A plug-in that refuses every connection leaves a line for each.
    for (int i = 0; i < 2; ++i) {
        Rfc6455Client client(httpd.port());
        auto request = testsupport::rfc6455_request("/refuse");
        request.host = "127.0.0.1:" + std::to_string(httpd.port());
        EXPECT_EQ(client.handshake(request).status, 403);
    }
    EXPECT_EQ(log_lines_with(httpd, {"[quenlo:info]", "QNL00012", "refuse_init", "quenlo_probe.so"}).size(), 2u)
        << httpd.error_log();

    // A message over the location's limit: Close 1009, one info line and the close at debug.
    auto client = open_connection(httpd, "/small");
    const long pid = served_by(httpd, *client);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(log_lines_with(httpd, {"[quenlo:debug]", "QNL00013: WebSocket handshake at /small: protocol RFC 6455",
                                     "plug-in echo_init of", "answer 101 Switching Protocols"})
                  .size(),
              1u)
        << httpd.error_log();
    client->send(testsupport::masked_text("hello"));
    const auto echo = client->read_frame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, "hello");
    client->send(testsupport::masked_text(std::string(17, 'x')));
    const auto closing = client->read_frame();
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->close_code(), 1009);
    EXPECT_EQ(wait_for_log(httpd, {"[quenlo:info]", "QNL00015: WebSocket connection at /small ended with 1009",
                                   "WebSocketMaxMessageSize"})
                  .size(),
              1u)
        << httpd.error_log();
    EXPECT_EQ(wait_for_log(httpd, {"[quenlo:debug]", "QNL00016: WebSocket connection at /small closed by the server, on "
                                   "the client's fault: code 1009",
                                   "in 1 messages, 5 bytes; out 1 messages, 5 bytes"})
                  .size(),
              1u)
        << httpd.error_log();

    // A normal close from the client: its code and reason at debug, nothing at info.
    auto normal = open_connection(httpd, "/a");
    normal->send(testsupport::masked_close(1000, "done here"));
    ASSERT_TRUE(normal->read_frame());
    EXPECT_EQ(wait_for_log(httpd, {"QNL00016: WebSocket connection at /a closed by the client: code 1000, reason "
                                   "\"done here\"; in 0 messages, 0 bytes; out 0 messages, 0 bytes"})
                  .size(),
              1u)
        << httpd.error_log();
    EXPECT_EQ(log_lines_with(httpd, {"QNL00015", "/a"}).size(), 0u);

    // Nothing per message above debug: the echo above left no line of its own.
    EXPECT_EQ(log_lines_with(httpd, {"[quenlo:info]", "hello"}).size(), 0u);
    EXPECT_EQ(httpd.error_lines(), std::vector<std::string>{});
}

TEST(Operability, GracefulStopLogsHowManyConnectionsItEnded) {
    Httpd httpd(operability_server());
    auto first = open_connection(httpd, "/a");
    auto second = open_connection(httpd, "/b");
    // Both are served (past their handshake's hand-over) before the stop.
    for (auto* client : {first.get(), second.get()}) {
        client->send(testsupport::masked_text("before"));
        const auto echo = client->read_frame();
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->payload, "before");
    }
    httpd.signal(SIGWINCH);
    for (auto* client : {first.get(), second.get()}) {
        const auto frame = client->read_frame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->close_code(), 1001);
        client->send(testsupport::masked_close(1001));
    }
    ASSERT_TRUE(httpd.wait_exit(15s)) << httpd.error_log();
    // One line per process that had connections; together they count both.
    long ended = 0;
    for (const auto& line : log_lines_with(httpd, {"[quenlo:notice]", "QNL00014: "})) {
        ended += std::stol(line.substr(line.find("QNL00014: ") + 10));
        EXPECT_NE(line.find("WebSocket connection(s) ended with code 1001 (going away) as this server process stopped"),
                  std::string::npos)
            << line;
    }
    EXPECT_EQ(ended, 2) << httpd.error_log();
}

TEST(Operability, ServerStatusCountsConnectionsOfAllChildrenPerLocation) {
    Httpd httpd(operability_server());
    struct Open {
        std::unique_ptr<Rfc6455Client> client;
        std::string location;
        long pid;
    };
    // Connections land on whichever child accepts first: open them until three of them cover both
    // locations and both children, and close the rest.
    std::vector<Open> opened;
    std::vector<std::size_t> chosen;
    for (int attempt = 0; attempt < 40 && chosen.empty(); ++attempt) {
        const std::string location = attempt % 2 == 0 ? "/a" : "/b";
        auto client = open_connection(httpd, location);
        const long pid = served_by(httpd, *client);
        opened.push_back(Open{std::move(client), location, pid});
        for (std::size_t i = 0; i < opened.size() && chosen.empty(); ++i) {
            for (std::size_t j = i + 1; j < opened.size() && chosen.empty(); ++j) {
                for (std::size_t k = j + 1; k < opened.size() && chosen.empty(); ++k) {
                    const std::set<long> pids{opened[i].pid, opened[j].pid, opened[k].pid};
                    const std::set<std::string> locations{opened[i].location, opened[j].location, opened[k].location};
                    if (pids.size() == 2 && locations.size() == 2) {
                        chosen = {i, j, k};
                    }
                }
            }
        }
    }
    ASSERT_EQ(chosen.size(), 3u) << "connections did not spread over two children";
    std::map<std::string, int> per_location;
    for (std::size_t i = 0; i < opened.size(); ++i) {
        if (std::find(chosen.begin(), chosen.end(), i) == chosen.end()) {
            close_normally(*opened[i].client);
            opened[i].client.reset();
        } else {
            ++per_location[opened[i].location];
        }
    }
    const std::string total = std::to_string(opened.size());
    ASSERT_TRUE(wait_for_figure(httpd, "WebSocketConnections", "3")) << status_auto(httpd)["WebSocketConnections"];

    // Two messages each way on every open connection.
    for (std::size_t i : chosen) {
        for (const std::string text : {"abc", "defg"}) {
            opened[i].client->send(testsupport::masked_text(text));
            const auto echo = opened[i].client->read_frame();
            ASSERT_TRUE(echo);
            EXPECT_EQ(echo->payload, text);
        }
    }
    // A sender counts its message once the write returned, which may be just after the client has it.
    EXPECT_TRUE(wait_for_figure(httpd, "WebSocketMessagesOut", "6"));
    auto figures = status_auto(httpd);
    EXPECT_EQ(figures["WebSocketConnections"], "3");
    EXPECT_EQ(figures["WebSocketConnectionsRFC6455"], "3");
    EXPECT_EQ(figures["WebSocketConnectionsTotal"], total);
    EXPECT_EQ(figures["WebSocketMessagesIn"], "6");
    EXPECT_EQ(figures["WebSocketMessagesOut"], "6");
    EXPECT_EQ(figures["WebSocketBytesIn"], "21");
    EXPECT_EQ(figures["WebSocketBytesOut"], "21");
    // Close codes that ended no connection yet have no line.
    EXPECT_EQ(figures.count("WebSocketClosed1000") != 0 ? figures["WebSocketClosed1000"] : "0",
              std::to_string(opened.size() - 3));
    for (const std::string location : {"/a", "/b"}) {
        const std::string prefix = location_prefix(figures, location);
        ASSERT_FALSE(prefix.empty()) << location;
        EXPECT_EQ(figures[prefix + "Connections"], std::to_string(per_location[location])) << location;
        EXPECT_EQ(figures[prefix + "MessagesIn"], std::to_string(2 * per_location[location])) << location;
    }
    // The page for people shows the same section.
    const auto page = testsupport::http_get(httpd.port(), "/server-status");
    EXPECT_NE(page.body.find("<h2>WebSocket connections</h2>"), std::string::npos);
    EXPECT_NE(page.body.find("<td>/b</td>"), std::string::npos);

    for (std::size_t i : chosen) {
        close_normally(*opened[i].client);
    }
    ASSERT_TRUE(wait_for_figure(httpd, "WebSocketConnections", "0"));
    figures = status_auto(httpd);
    EXPECT_EQ(figures["WebSocketConnectionsTotal"], total);
    EXPECT_EQ(figures["WebSocketClosed1000"], total);
    EXPECT_EQ(figures["WebSocketMessagesIn"], "6");
    EXPECT_EQ(figures[location_prefix(figures, "/a") + "Connections"], "0");
    EXPECT_EQ(httpd.error_lines(), std::vector<std::string>{});
}

}  // namespace
