// Certificate, backend and front proxy for the client tests.
#include "test_servers.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace wsclients {

TestCertificate::TestCertificate() : dir_(testsupport::make_temp_dir("quenlo-wsclients-tls")) {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " + key() + " -out " + cert() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("could not make a certificate: " + command);
    }
}

std::string TestCertificate::tls_listener(std::uint16_t port, const std::string& inside) const {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    return "Listen " + address + "\n<VirtualHost " + address + ">\n  SSLEngine on\n  SSLCertificateFile " + cert() +
           "\n  SSLCertificateKeyFile " + key() + "\n" + inside + "</VirtualHost>\n";
}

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
