// Backend and front proxy for the client tests.
#include "test_servers.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace wsclients {

std::string websocket_locations() {
    return "<Location /echo>\n  SetHandler websocket-handler\n"
           "  WebSocketHandler @MODULES@/mod_brisel.so echo_init\n  SupportDraft75 On\n</Location>\n"
           "<Location /counter>\n  SetHandler websocket-handler\n"
           "  WebSocketHandler @MODULES@/mod_pellix.so dumb_increment_init\n</Location>\n";
}

void ClientServers::SetUp() {
    certificate_ = std::make_unique<TestCertificate>();

    testsupport::HttpdOptions backend;
    backend.stock_modules = {"ssl"};
    backend.our_modules = {"mod_quenlo"};
    backend_tls_port_ = testsupport::free_port();
    backend.config = websocket_locations() + certificate_->tls_listener(backend_tls_port_);
    backend_ = std::make_unique<testsupport::Httpd>(backend);

    // httpd's own reverse proxy carries the upgraded connection (2.4.47 and later): /app/X is the backend's /X.
    testsupport::HttpdOptions front;
    front.stock_modules = {"ssl", "proxy", "proxy_http"};
    front_tls_port_ = testsupport::free_port();
    front.config = "ProxyPass /app/ ws://127.0.0.1:" + std::to_string(backend_->port()) + "/ upgrade=websocket\n" +
                   certificate_->tls_listener(front_tls_port_);
    front_ = std::make_unique<testsupport::Httpd>(front);
}

void ClientServers::TearDown() {
    // Nothing the clients do may make either server log an error or lose a child to a signal.
    for (testsupport::Httpd* server : {front_.get(), backend_.get()}) {
        EXPECT_EQ(server->error_lines(), std::vector<std::string>{});
        EXPECT_EQ(server->error_log().find("exit signal"), std::string::npos) << server->error_log();
    }
    front_.reset();
    backend_.reset();
    certificate_.reset();
}

}  // namespace wsclients
