// A connection written from a plug-in thread all the time must still see every client frame at once:
// httpd's core switches the shared socket's timeout around each write and around the extra
// non-blocking read that follows a short read, and when the two threads interleave, that read must
// not turn into one that waits while the frame it has just read sits unparsed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "httpd_fixture.h"
#include "websocket_client.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Frame;

// Reads frames until the echo of `payload` arrives, skipping the flood; false at the deadline.
bool echo_arrives(testsupport::WebSocketClient& client, const std::string& payload, std::string& pending,
                  std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string bytes = client.socket().read_some(100ms);
        pending += bytes;
        std::string rest;
        for (const Frame& frame : testsupport::decode_frames(pending, &rest)) {
            if (frame.payload == payload) {
                pending = rest;  // frames after the echo are flood only
                return true;
            }
        }
        pending = rest;
    }
    return false;
}

TEST(WrittenFromAPluginThread, EveryClientFrameIsReadAtOnce) {
    testsupport::HttpdOptions options;
    options.our_modules = {"mod_quenlo"};
    options.config = "<Location /flood>\n  SetHandler websocket-handler\n"
                     "  WebSocketHandler @MODULES@/quenlo_flood.so flood_init\n</Location>\n";
    testsupport::Httpd httpd(options);

    constexpr int CONNECTIONS = 4;
    constexpr int MESSAGES = 2000;
    std::vector<std::thread> clients;
    std::vector<int> stuck_at(CONNECTIONS, -1);
    for (int c = 0; c < CONNECTIONS; ++c) {
        clients.emplace_back([&, c] {
            testsupport::WebSocketClient client(httpd.port());
            if (client.handshake(testsupport::draft76_request("/flood")).status != 101) {
                stuck_at[c] = -2;
                return;
            }
            std::string pending;
            for (int i = 0; i < MESSAGES; ++i) {
                const std::string payload = "message " + std::to_string(c) + "/" + std::to_string(i);
                // Each frame in a segment of its own, so that every read is a short one.
                client.send_text(payload);
                if (!echo_arrives(client, payload, pending, 5s)) {
                    stuck_at[c] = i;
                    return;
                }
            }
            client.socket().send(testsupport::CLOSING_FRAME);
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    for (int c = 0; c < CONNECTIONS; ++c) {
        EXPECT_EQ(stuck_at[c], -1) << "connection " << c << " (-2: no handshake; else the message whose echo "
                                   << "did not come within 5 s)";
    }
    EXPECT_EQ(httpd.error_lines(), std::vector<std::string>{});
}

}  // namespace
