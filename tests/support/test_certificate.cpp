// A self-signed certificate for the TLS tests.
#include "test_certificate.h"

#include "httpd_fixture.h"

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

TestCertificate::TestCertificate() : dir_(make_temp_dir("quenlo-tls")) {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " + key() + " -out " + cert() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        remove_tree(dir_);
        throw std::runtime_error("could not make a certificate: " + command);
    }
}

TestCertificate::~TestCertificate() { remove_tree(dir_); }

std::string TestCertificate::ssl_directives() const {
    return "SSLEngine on\nSSLCertificateFile " + cert() + "\nSSLCertificateKeyFile " + key() + "\n";
}

std::string TestCertificate::tls_listener(std::uint16_t port, const std::string& inside) const {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // A virtual host without a name of its own would have httpd look its address up in the resolver.
    return "Listen " + address + "\n<VirtualHost " + address + ">\nServerName " + address + "\n" + ssl_directives() +
           inside + "</VirtualHost>\n";
}

}  // namespace testsupport
