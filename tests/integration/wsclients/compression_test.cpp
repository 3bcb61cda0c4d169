// permessage-deflate through a real httpd, in both connection models (parked on the event MPM, a thread
// each on worker): standard clients echo large compressed messages, and raw sockets check the handshake's
// refusals and the closing codes of bad compressed input.
#include <gtest/gtest.h>

#include <zlib.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "httpd_fixture.h"
#include "websocket_client.h"

namespace {

using namespace std::chrono_literals;

// Upper limit on each external client run; past it, run_program reports timed_out instead of an
// exit status.
constexpr auto CLIENT_LIMIT = 120s;
// The bound of /small, in bytes: small enough for a quick bomb.
constexpr int SMALL_BOUND = 100000;

// /echo compresses; /plain is the same echo without the directive; /small compresses with a low bound.
const char* const LOCATIONS =
    "<Location /echo>\n  SetHandler websocket-handler\n"
    "  WebSocketHandler @MODULES@/mod_brisel.so echo_init\n  WebSocketCompression On\n</Location>\n"
    "<Location /plain>\n  SetHandler websocket-handler\n"
    "  WebSocketHandler @MODULES@/mod_brisel.so echo_init\n</Location>\n"
    "<Location /small>\n  SetHandler websocket-handler\n"
    "  WebSocketHandler @MODULES@/mod_brisel.so echo_init\n  WebSocketCompression On\n"
    "  WebSocketMaxMessageSize 100000\n</Location>\n";

// One server per connection model for the whole binary.
class Servers : public ::testing::Environment {
public:
    // Runs once before any test and starts one httpd per MPM name with LOCATIONS; the map key is
    // the name that tests later pass to server().
    void SetUp() override {
        for (const char* mpm : {"event", "worker"}) {
            testsupport::HttpdOptions options;
            options.mpm = mpm;
            options.our_modules = {"mod_quenlo"};
            options.config = LOCATIONS;
            servers_[mpm] = std::make_unique<testsupport::Httpd>(options);
        }
    }
    // The log checks run before clear(), so every server is still in the map when its error lines
    // and "exit signal" search are read; the MPM name or whole log goes into each failure message.
    void TearDown() override {
        for (auto& [mpm, server] : servers_) {
            EXPECT_EQ(server->error_lines(), std::vector<std::string>{}) << mpm;
            EXPECT_EQ(server->error_log().find("exit signal"), std::string::npos) << server->error_log();
        }
        servers_.clear();
    }
    // map::at throws std::out_of_range for any name other than the two started here, "event" and
    // "worker".
    static testsupport::Httpd& server(const std::string& mpm) { return *servers_.at(mpm); }

private:
    static inline std::map<std::string, std::unique_ptr<testsupport::Httpd>> servers_;
};

// gtest takes ownership of the environment; the variable only makes the registration happen during
// static initialisation.
const auto* const servers = ::testing::AddGlobalTestEnvironment(new Servers);

// ---- standard clients ----

enum class Client { PYTHON_WEBSOCKETS, NPM_WS };
using ClientCase = std::tuple<Client, std::string, std::string>;  // client, offer, MPM

class CompressingClient : public ::testing::TestWithParam<ClientCase> {};

// The client program gets the offer and the /echo URL as arguments; the case passes only if it
// exits 0 within CLIENT_LIMIT and prints "ok close".
TEST_P(CompressingClient, EchoesLargeMessagesCompressed) {
    const auto& [client, offer, mpm] = GetParam();
    const std::string url = "ws://127.0.0.1:" + std::to_string(Servers::server(mpm).port()) + "/echo";
    const auto result =
        client == Client::PYTHON_WEBSOCKETS
            ? wsclients::run_program({wsclients::python_binary(), wsclients::source_dir() + "/compression_client.py",
                                      offer, url},
                                     CLIENT_LIMIT)
            : wsclients::run_program(
                  {wsclients::node_binary(), wsclients::node_dir() + "/ws_compression_client.js", offer, url},
                  CLIENT_LIMIT);
    // Each expectation prints the client's output, so a failure shows what the program reported.
    EXPECT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_status, 0) << result.output;
    EXPECT_NE(result.output.find("ok close"), std::string::npos) << result.output;
}

// gtest test names allow only letters, digits and underscores, so '-' becomes '_': NPM_WS,
// "no-takeover", "worker" gives "NpmWs_no-takeover_worker", then "NpmWs_no_takeover_worker".
std::string client_case_name(const ::testing::TestParamInfo<ClientCase>& info) {
    const auto& [client, offer, mpm] = info.param;
    std::string name = std::string(client == Client::PYTHON_WEBSOCKETS ? "PythonWebsockets" : "NpmWs") + "_" +
                       offer + "_" + mpm;
    for (char& c : name) {
        c = c == '-' ? '_' : c;
    }
    return name;
}

// Two clients times three offers times two MPMs gives twelve cases.
INSTANTIATE_TEST_SUITE_P(Matrix, CompressingClient,
                         ::testing::Combine(::testing::Values(Client::PYTHON_WEBSOCKETS, Client::NPM_WS),
                                            ::testing::Values("window", "window12", "no-takeover"),
                                            ::testing::Values("event", "worker")),
                         client_case_name);

// ---- raw sockets ----

// Raw DEFLATE of `data` ended by a sync flush, without the last four bytes: a compressed message's payload.
std::string deflate_message(const std::string& data) {
    z_stream z{};
    // windowBits -15 makes raw DEFLATE with a 32 KiB window and no zlib header or checksum, the
    // form a compressed message's payload uses.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound plus 64 bytes leaves room for the sync flush block, so a single deflate call
    // writes all of the output.
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    // zlib's next_in is non-const; deflate only reads through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    // Z_SYNC_FLUSH ends the output with the empty stored block 00 00 FF FF; dropping those four
    // bytes gives the message payload as permessage-deflate sends it.
    out.resize(z.total_out - 4);
    deflateEnd(&z);
    return out;
}

std::string inflate_message(const std::string& payload) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    // Puts back the four tail bytes that the sender drops, so inflate sees a complete sync-flushed
    // block.
    std::string in = payload + std::string("\x00\x00\xff\xff", 4);
    std::string out;
    char buffer[65536];
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int status = Z_OK;
    // One pass is enough while the output fits the 64 KiB buffer; the loop goes on only while
    // inflate returns Z_OK and input is left, and stops at Z_BUF_ERROR or Z_STREAM_END.
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_SYNC_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (status == Z_OK && z.avail_in != 0);
    inflateEnd(&z);
    return out;
}

// The parameter is the MPM name; each test talks to that server over raw sockets.
class Raw : public ::testing::TestWithParam<std::string> {
protected:
    std::uint16_t port() const { return Servers::server(GetParam()).port(); }
    // Opens `path` offering `extensions`; the response.
    testsupport::HttpResponse open(testsupport::Rfc6455Client& client, const std::string& path,
                                   const std::string& extensions) {
        // The Host header carries this server's port, and the extensions offer is sent as given.
        testsupport::Rfc6455Request request = testsupport::rfc6455_request(path);
        request.host = "127.0.0.1:" + std::to_string(port());
        request.extensions = extensions;
        return client.handshake(request);
    }
};

struct HandshakeCase {
    const char* name;
    const char* path;
    const char* extensions;
    int status;
    const char* answer;  // the Sec-WebSocket-Extensions answer; "" for none
};

// Accepted offers are answered with no context takeover on both sides; unknown or declined offers
// upgrade without an answer; a malformed list is refused with 400 only on /echo, where compression
// is on.
TEST_P(Raw, HandshakeAnswersEachOffer) {
    const HandshakeCase cases[] = {
        {"Chromium's offer", "/echo", "permessage-deflate; client_max_window_bits", 101,
         "permessage-deflate; server_no_context_takeover; client_no_context_takeover"},
        {"a bare offer", "/echo", "permessage-deflate", 101,
         "permessage-deflate; server_no_context_takeover; client_no_context_takeover"},
        {"an unknown extension only", "/echo", "x-webkit-deflate-frame", 101, ""},
        {"an offer the server declines", "/echo", "permessage-deflate; server_max_window_bits=8", 101, ""},
        {"a malformed list", "/echo", "permessage-deflate; =15", 400, ""},
        {"a malformed list after a good offer", "/echo", "permessage-deflate, ;;", 400, ""},
        {"a malformed list where compression is off", "/plain", "permessage-deflate; =15", 101, ""},
        {"an offer where compression is off", "/plain", "permessage-deflate", 101, ""},
    };
    // Each case gets a fresh connection, so no case sees state left by another.
    for (const auto& c : cases) {
        testsupport::Rfc6455Client client(port());
        const auto response = open(client, c.path, c.extensions);
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.header("Sec-WebSocket-Extensions"), c.answer) << c.name;
    }
}

TEST_P(Raw, CompressedMessageIsEchoedCompressedAndSmallOnesPlain) {
    testsupport::Rfc6455Client client(port());
    ASSERT_EQ(open(client, "/echo", "permessage-deflate").status, 101);
    std::string text;
    // Items of about 25 bytes are added until the text reaches at least 20000 bytes; the
    // repetition lets the echo compress below a third of that.
    for (int i = 0; text.size() < 20000; ++i) {
        text += "{\"id\":" + std::to_string(i) + ",\"name\":\"item\"},";
    }
    // 0xC1 is FIN, RSV1 and the text opcode: one compressed message in a single frame.
    ASSERT_TRUE(client.send(testsupport::masked_frame(0xC1, deflate_message(text))));
    auto frame = client.read_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first_byte, 0xC1);  // FIN, RSV1, text
    // A payload below a third of the text shows that the server compressed its answer rather than
    // echoing plain text.
    EXPECT_LT(frame->payload.size(), text.size() / 3);
    EXPECT_EQ(inflate_message(frame->payload), text);
    // Below the threshold the answer goes plain, whatever came in.
    ASSERT_TRUE(client.send(testsupport::masked_frame(0xC1, deflate_message("short"))));
    frame = client.read_frame();
    ASSERT_TRUE(frame);
    // 0x81 is FIN and text without RSV1, so the answer to "short" came back uncompressed.
    EXPECT_EQ(frame->first_byte, 0x81);
    EXPECT_EQ(frame->payload, "short");
    // A compressed message in two frames: RSV1 on the first only.
    const std::string payload = deflate_message(text);
    // 0x41 is RSV1 and text without FIN; 0x80 is a FIN continuation without RSV1; the payload is
    // split after 100 bytes.
    ASSERT_TRUE(client.send(testsupport::masked_frame(0x41, payload.substr(0, 100)) +
                            testsupport::masked_frame(0x80, payload.substr(100))));
    frame = client.read_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(inflate_message(frame->payload), text);
}

struct FaultCase {
    const char* name;
    const char* path;
    const char* extensions;
    // A std::string, because the frames are built when the test runs.
    std::string frames;
    int code;
};

TEST_P(Raw, BadCompressedInputEndsWithItsCode) {
    // Ten MiB of 'a' deflates to a small payload, so only the inflated size can go past /small's
    // bound.
    std::string bomb_payload = deflate_message(std::string(10 * 1024 * 1024, 'a'));
    const std::vector<FaultCase> cases = {
        {"RSV1 without the extension", "/plain", "", testsupport::masked_frame(0xC1, deflate_message("hello")), 1002},
        {"RSV1 where the offer was declined", "/echo", "x-other",
         testsupport::masked_frame(0xC1, deflate_message("hello")), 1002},
        {"RSV1 on a ping", "/echo", "permessage-deflate", testsupport::masked_frame(0xC9, ""), 1002},
        {"RSV1 on a continuation", "/echo", "permessage-deflate",
         testsupport::masked_frame(0x41, deflate_message("hello")) + testsupport::masked_frame(0xC0, ""), 1002},
        {"invalid DEFLATE data", "/echo", "permessage-deflate",
         testsupport::masked_frame(0xC1, std::string("\xff\xff\xff\xff", 4)), 1007},
        {"a bomb past the location's bound", "/small", "permessage-deflate",
         testsupport::masked_frame(0xC2, bomb_payload), 1009},
        {"inflated text that is not UTF-8", "/echo", "permessage-deflate",
         testsupport::masked_frame(0xC1, deflate_message(std::string(300, '\xff'))), 1007},
    };
    for (const auto& c : cases) {
        testsupport::Rfc6455Client client(port());
        // The handshake must upgrade even where the offer is missing or declined, so the close
        // comes from the frames alone.
        ASSERT_EQ(open(client, c.path, c.extensions).status, 101) << c.name;
        ASSERT_TRUE(client.send(c.frames)) << c.name;
        const auto frame = client.read_frame();
        ASSERT_TRUE(frame) << c.name;
        // The first frame back must be a close frame (opcode 8) carrying the case's code: 1002 for
        // a protocol error, 1007 for bad data, 1009 for a message too big.
        EXPECT_EQ(frame->opcode(), 0x8) << c.name;
        EXPECT_EQ(frame->close_code(), c.code) << c.name;
    }
    // Checked last, after bomb_payload has been used: the wire payload is below the bound, so the
    // 1009 comes from the inflated size.
    EXPECT_LT(bomb_payload.size(), static_cast<std::size_t>(SMALL_BOUND));
}

// The test names are the MPM names themselves.
INSTANTIATE_TEST_SUITE_P(Models, Raw, ::testing::Values("event", "worker"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
