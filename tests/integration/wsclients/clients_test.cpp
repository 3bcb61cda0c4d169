// Standard clients against mod_quenlo: Python's websockets and npm's ws drive the echo and the counter over
// ws:// and wss://, straight to the server and through a front httpd's upgrade=websocket proxy; and draft and
// RFC 6455 connections are served side by side by one server.
#include <gtest/gtest.h>

#include <future>
#include <ostream>
#include <string>
#include <tuple>

#include "child_process.h"
#include "test_servers.h"
#include "websocket_client.h"

namespace {

using namespace std::chrono_literals;
using wsclients::ClientServers;

const auto* const servers = ::testing::AddGlobalTestEnvironment(new ClientServers);

// Each client runs its steps (see the scripts) and ends with 0 only when every one held.
constexpr auto CLIENT_LIMIT = 60s;

enum class Client { PYTHON_WEBSOCKETS, NPM_WS };
enum class Route { DIRECT, PROXY };
void PrintTo(Client client, std::ostream* out) {
    *out << (client == Client::PYTHON_WEBSOCKETS ? "python3-websockets" : "npm ws");
}
void PrintTo(Route route, std::ostream* out) { *out << (route == Route::DIRECT ? "direct" : "through the proxy"); }

std::string url(bool secure, Route route, const std::string& endpoint) {
    std::uint16_t port = 0;
    if (route == Route::DIRECT) {
        port = secure ? ClientServers::backend_tls_port() : ClientServers::backend().port();
    } else {
        port = secure ? ClientServers::front_tls_port() : ClientServers::front().port();
    }
    return std::string(secure ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) +
           (route == Route::PROXY ? "/app/" : "/") + endpoint;
}

wsclients::ProgramResult run_client(Client client, const std::string& mode, const std::string& target) {
    const std::string ca = ClientServers::certificate().cert();
    if (client == Client::PYTHON_WEBSOCKETS) {
        return wsclients::run_program(
            {wsclients::python_binary(), wsclients::source_dir() + "/websockets_client.py", mode, target, ca},
            CLIENT_LIMIT);
    }
    return wsclients::run_program({wsclients::node_binary(), wsclients::node_dir() + "/ws_client.js", mode, target, ca},
                                  CLIENT_LIMIT);
}

using ClientCase = std::tuple<Client, std::string, bool, Route>;  // client, endpoint, wss, route

class StandardClient : public ::testing::TestWithParam<ClientCase> {};

TEST_P(StandardClient, EveryStepHoldsAndTheConnectionClosesWith1000) {
    const auto& [client, endpoint, secure, route] = GetParam();
    const std::string target = url(secure, route, endpoint);
    const auto result = run_client(client, endpoint, target);
    EXPECT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_status, 0) << target << "\n" << result.output;
    EXPECT_NE(result.output.find("ok close"), std::string::npos) << result.output;
}

std::string case_name(const ::testing::TestParamInfo<ClientCase>& info) {
    const auto& [client, endpoint, secure, route] = info.param;
    return std::string(client == Client::PYTHON_WEBSOCKETS ? "PythonWebsockets" : "NpmWs") + "_" + endpoint + "_" +
           (secure ? "wss" : "ws") + "_" + (route == Route::DIRECT ? "direct" : "proxied");
}

INSTANTIATE_TEST_SUITE_P(Matrix, StandardClient,
                         ::testing::Combine(::testing::Values(Client::PYTHON_WEBSOCKETS, Client::NPM_WS),
                                            ::testing::Values("echo", "counter"), ::testing::Bool(),
                                            ::testing::Values(Route::DIRECT, Route::PROXY)),
                         case_name);

// One location serves all three protocols at once: draft-76 and draft-75 connections stay open and keep
// echoing while both standard clients run their whole RFC 6455 sessions on the same location.
TEST(SideBySide, DraftConnectionsStayServedWhileStandardClientsRun) {
    const std::uint16_t port = ClientServers::backend().port();
    const auto request = [port](testsupport::HandshakeRequest r) {
        r.host = "127.0.0.1:" + std::to_string(port);
        return r;
    };
    testsupport::WebSocketClient draft76(port);
    ASSERT_EQ(draft76.handshake(request(testsupport::draft76_request("/echo"))).status, 101);
    EXPECT_EQ(draft76.answer(), testsupport::EXAMPLE_ANSWER);
    testsupport::WebSocketClient draft75(port);
    ASSERT_EQ(draft75.handshake(request(testsupport::draft75_request("/echo"))).status, 101);

    const auto echoes = [&](const std::string& text) {
        ASSERT_TRUE(draft76.send_text(text + " (76)"));
        ASSERT_TRUE(draft75.send_text(text + " (75)"));
        EXPECT_EQ(draft76.read_frame(), (testsupport::Frame{0, text + " (76)", false}));
        EXPECT_EQ(draft75.read_frame(), (testsupport::Frame{0, text + " (75)", false}));
    };
    echoes("before");

    const std::string target = url(false, Route::DIRECT, "echo");
    auto python = std::async(std::launch::async, [&] { return run_client(Client::PYTHON_WEBSOCKETS, "echo", target); });
    auto node = std::async(std::launch::async, [&] { return run_client(Client::NPM_WS, "echo", target); });
    // Draft traffic interleaves with the standard clients' sessions until both have ended.
    do {
        echoes("while");
    } while (python.wait_for(20ms) != std::future_status::ready || node.wait_for(0ms) != std::future_status::ready);
    const auto python_result = python.get();
    const auto node_result = node.get();
    EXPECT_EQ(python_result.exit_status, 0) << python_result.output;
    EXPECT_EQ(node_result.exit_status, 0) << node_result.output;

    echoes("after");
    ASSERT_TRUE(draft76.socket().send(testsupport::CLOSING_FRAME));
    EXPECT_EQ(draft76.read_frame(), (testsupport::Frame{0xFF, "", true}));
    EXPECT_TRUE(draft76.socket().closes_within(5s));
}

}  // namespace
