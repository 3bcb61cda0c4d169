// The channel broker of one server process: Redis pub/sub through hiredis, one subscriber and one
// publisher connection, driven by one thread of its own. Free of httpd: it logs through a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel_registry.h"

namespace quenlo {

// Where the broker is: the arguments of WebSocketChannelBroker, redis://HOST:PORT [PREFIX].
struct BrokerAddress {
    std::string host;  // a numeric IPv4 or IPv6 address, or a name (resolved on the broker's thread)
    std::uint16_t port = 6379;
    std::string prefix = "quenlo:";
};

// Reads "redis://HOST:PORT" (IPv6 as [ADDR]) and an optional prefix. On failure returns nothing and
// says why in *error.
std::optional<BrokerAddress> parse_broker_address(std::string_view url, std::string_view prefix, std::string* error);

enum class BrokerLogLevel { ERROR, WARNING, INFO, DEBUG };
// number: the message's stable number in the package's channel range (QNL01000-QNL01999).
using BrokerLog = std::function<void(BrokerLogLevel level, int number, const std::string& text)>;

class RedisBroker final : public ChannelBroker {
public:
    struct Options {
        BrokerAddress address;
        // Bytes of published messages held for the publisher connection at most; beyond, publish
        // answers BROKER_BUSY rather than letting a stalled Redis grow the process.
        std::size_t max_buffered = 16u << 20;
        std::chrono::milliseconds first_retry{100};
        std::chrono::milliseconds max_retry{5000};
        std::chrono::milliseconds connect_timeout{2000};
    };

    RedisBroker(Options options, BrokerLog log);
    ~RedisBroker() override;  // stop()
    RedisBroker(const RedisBroker&) = delete;
    RedisBroker& operator=(const RedisBroker&) = delete;

    // Starts the broker's thread, which connects and delivers to `registry` (built with this broker).
    // Returns false when the thread cannot be started.
    bool start(ChannelRegistry* registry);
    // Ends the thread and both connections; no registry call comes after it returns, and publish
    // answers BROKER_DOWN. Idempotent. Start the broker in each child (after the fork), stop it
    // when the child ends.
    void stop();

    // Both connections are up: publishing is possible.
    bool up() const { return up_.load(std::memory_order_acquire); }

    // ChannelBroker: any thread, never blocking on the network.
    void want(std::string_view channel) override;
    void drop(std::string_view channel) override;
    PublishResult publish(std::string_view channel, ChannelMessageType type, std::string_view payload) override;

private:
    struct Link;  // one hiredis connection and its connecting state

    void run();
    void wake();
    void log(BrokerLogLevel level, int number, const std::string& text) const;
    bool connect_both();
    void lose(const std::string& why);
    bool service_subscriber(short revents);
    bool service_publisher(short revents);
    bool take_work();
    void handle_subscriber_reply(void* reply);
    std::string broker_name(std::string_view channel) const;

    Options options_;
    BrokerLog log_;
    ChannelRegistry* registry_ = nullptr;
    std::thread thread_;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> up_{false};

    // Shared with the callers, under mutex_.
    std::mutex mutex_;
    std::set<std::string, std::less<>> wanted_;  // local channels, without the prefix
    std::set<std::string> reconfirm_;            // wanted again: confirm even if nothing changes on Redis
    bool wanted_changed_ = false;
    std::string outgoing_;                       // formatted PUBLISH commands not yet handed to hiredis
    std::size_t outgoing_count_ = 0;
    std::atomic<std::size_t> buffered_{0};       // bytes hiredis still holds for the publisher

    // The broker thread's own.
    Link* subscriber_ = nullptr;
    Link* publisher_ = nullptr;
    std::set<std::string> on_server_;                 // subscribed on Redis once what was sent is done
    std::map<std::string, std::deque<bool>> in_flight_;  // per channel: SUBSCRIBE (true) / UNSUBSCRIBE sent
    std::size_t publish_replies_due_ = 0;
    std::chrono::milliseconds retry_delay_{0};
    bool outage_logged_ = false;
};

}  // namespace quenlo
