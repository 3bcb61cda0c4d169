// A self-signed certificate for the TLS tests, made with the openssl command for each test that needs one.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// same shape as tests/support/redis_fixture.h: each fixture owns one thing it started and forbids copies;
// what they own has nothing in common.
// A certificate for 127.0.0.1 (with the address as subject alternative name, so that clients that check
// host names accept it) and its key, in a folder of their own that goes with the object. Clients that
// verify are given the certificate as their trusted authority. Throws when openssl fails.
class TestCertificate {
public:
    TestCertificate();
    ~TestCertificate();
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    std::string cert() const { return dir_ + "/cert.pem"; }
    std::string key() const { return dir_ + "/key.pem"; }
    // Configuration lines that make the server or virtual host they stand in speak TLS with it.
    std::string ssl_directives() const;
    // Configuration lines: a second listener on `port` that speaks TLS with it, holding `inside`.
    std::string tls_listener(std::uint16_t port, const std::string& inside = "") const;

private:
    std::string dir_;
};

}  // namespace testsupport
