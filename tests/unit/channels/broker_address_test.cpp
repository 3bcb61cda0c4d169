// The arguments of WebSocketChannelBroker: redis://HOST:PORT [PREFIX].
#include <gtest/gtest.h>

#include <string>

#include "redis_broker.h"

namespace {

// Each row gives the URL and prefix, whether they parse, the host and port expected on success,
// and a piece the error text must contain on failure. A missing port falls back to 6379, and IPv6
// hosts come back without their brackets.
TEST(BrokerAddress, Table) {
    const struct {
        std::string url;
        std::string prefix;
        bool ok;
        std::string host;
        int port;
        std::string error_part;
    } cases[] = {
        {"redis://127.0.0.1:6380", "quenlo:", true, "127.0.0.1", 6380, ""},
        {"redis://127.0.0.1", "site-a:", true, "127.0.0.1", 6379, ""},
        {"redis://[::1]:7000", "", true, "::1", 7000, ""},
        {"redis://[::1]", "p", true, "::1", 6379, ""},
        {"http://127.0.0.1:6379", "quenlo:", false, "", 0, "redis://HOST:PORT"},
        {"127.0.0.1:6379", "quenlo:", false, "", 0, "redis://HOST:PORT"},
        {"redis://", "quenlo:", false, "", 0, "host is missing"},
        {"redis://:6379", "quenlo:", false, "", 0, "host is missing"},
        {"redis://127.0.0.1:", "quenlo:", false, "", 0, "port is missing"},
        {"redis://127.0.0.1:0", "quenlo:", false, "", 0, "1 to 65535"},
        {"redis://127.0.0.1:65536", "quenlo:", false, "", 0, "1 to 65535"},
        {"redis://127.0.0.1:63a", "quenlo:", false, "", 0, "1 to 65535"},
        {"redis://127.0.0.1:6379/0", "quenlo:", false, "", 0, "1 to 65535"},
        {"redis://user@127.0.0.1:6379", "quenlo:", false, "", 0, "no path, user"},
        {"redis://[::1:6379", "quenlo:", false, "", 0, "unclosed ["},
        {"redis://127.0.0.1:6379", "two words", false, "", 0, "visible ASCII"},
        {"redis://127.0.0.1:6379", std::string(129, 'p'), false, "", 0, "longer than 128"},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto address = quenlo::parse_broker_address(c.url, c.prefix, &error);
        // ASSERT stops at a wrong verdict, because otherwise a row that expects success would
        // dereference an empty optional below.
        ASSERT_EQ(address.has_value(), c.ok) << c.url << " " << error;
        if (c.ok) {
            EXPECT_EQ(address->host, c.host) << c.url;
            EXPECT_EQ(address->port, c.port) << c.url;
            EXPECT_EQ(address->prefix, c.prefix) << c.url;
        } else {
            // Only a fragment of the error is matched, so the wording around it may change without
            // breaking the table.
            EXPECT_NE(error.find(c.error_part), std::string::npos) << c.url << ": " << error;
        }
    }
}

}  // namespace
