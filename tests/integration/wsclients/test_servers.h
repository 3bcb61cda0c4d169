// The servers the client tests talk to: mod_quenlo with echo and counter over ws:// and wss://, and a front
// httpd that proxies to it with mod_proxy_http's upgrade=websocket.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "httpd_fixture.h"
#include "test_certificate.h"

namespace wsclients {

using testsupport::TestCertificate;

// mod_quenlo's locations: /echo (echo plug-in; drafts 76 and 75 too) and /counter (counter plug-in).
std::string websocket_locations();

// One backend (plain and TLS port) and one front proxy (plain and TLS port) per test binary.
class ClientServers : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

    static const TestCertificate& certificate() { return *certificate_; }
    static testsupport::Httpd& backend() { return *backend_; }
    static std::uint16_t backend_tls_port() { return backend_tls_port_; }
    static testsupport::Httpd& front() { return *front_; }
    static std::uint16_t front_tls_port() { return front_tls_port_; }

private:
    static inline std::unique_ptr<TestCertificate> certificate_;
    static inline std::unique_ptr<testsupport::Httpd> backend_;
    static inline std::unique_ptr<testsupport::Httpd> front_;
    static inline std::uint16_t backend_tls_port_ = 0;
    static inline std::uint16_t front_tls_port_ = 0;
};

}  // namespace wsclients
