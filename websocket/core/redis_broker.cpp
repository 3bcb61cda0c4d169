// Redis pub/sub for channels, on hiredis's synchronous API in non-blocking mode: the broker's thread
// polls both sockets and a wake-up descriptor itself, writes with redisBufferWrite and takes replies
// with redisGetReplyFromReader, so it sees every SUBSCRIBE confirmation and message in the order
// Redis sent them, and reconnecting is just dropping both contexts and making new ones.
#include "redis_broker.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <hiredis/sds.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quiet_thread.h"
#include "utf8_checker.h"

namespace quenlo {

namespace {

using Clock = std::chrono::steady_clock;

// Message numbers of the broker's log lines.
constexpr int MSG_CONNECTED = 1001;
constexpr int MSG_LOST = 1002;
constexpr int MSG_CANNOT_CONNECT = 1003;
constexpr int MSG_STILL_DOWN = 1004;
constexpr int MSG_FOREIGN_MESSAGE = 1005;
// MSG_REFUSED is used for both a refused subscription, logged as an error, and a refused publish,
// logged only at debug level.
constexpr int MSG_REFUSED = 1006;

// The broker message: one type byte, then the payload.
constexpr char TYPE_TEXT = 't';
// Every payload this broker publishes starts with one of these two bytes. handle_subscriber_reply
// drops any message on a prefixed channel whose first byte is neither.
constexpr char TYPE_BINARY = 'b';

// parse_broker_address refuses any prefix longer than this, and its error text names the same
// number.
constexpr std::size_t MAX_PREFIX = 128;

// Accepts only the digits 0-9, so there is no sign, space or hex. The later std::stoul calls
// therefore see nothing they could refuse, and the separate five-character limit keeps their
// values small.
bool all_digits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Writes one RESP bulk string made of two pieces without joining them first. For example, head "t"
// and body "hi" give "$3\r\nthi\r\n". The length counts bytes, so a payload holding NUL or CR LF
// bytes passes through intact.
void append_bulk(std::string& out, std::string_view head, std::string_view body) {
    out.push_back('$');
    out.append(std::to_string(head.size() + body.size()));
    out.append("\r\n").append(head).append(body).append("\r\n");
}

// Gives an empty view for a null pointer and for integer, nil or array replies, so callers can
// compare any element without checking its type first.
std::string_view reply_text(const redisReply* reply) {
    if (reply == nullptr || (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_STATUS &&
                             reply->type != REDIS_REPLY_ERROR)) {
        return {};
    }
    return {reply->str, reply->len};
}

}  // namespace

std::optional<BrokerAddress> parse_broker_address(std::string_view url, std::string_view prefix, std::string* error) {
    constexpr std::string_view SCHEME = "redis://";
    auto fail = [&](const std::string& why) -> std::optional<BrokerAddress> {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    };
    // substr clamps its length, so a URL shorter than the scheme simply compares unequal instead
    // of throwing.
    if (url.substr(0, SCHEME.size()) != SCHEME) {
        return fail("the broker must be given as redis://HOST:PORT");
    }
    std::string_view rest = url.substr(SCHEME.size());
    BrokerAddress address;
    std::string_view port;
    // A bracketed host may itself contain colons, so the port can only be looked for after the
    // closing bracket.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            return fail("unclosed [ in the broker's address");
        }
        // "[]" yields an empty host, which the check on host below refuses.
        address.host = std::string(rest.substr(1, close - 1));
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return fail("expected :PORT after the broker's address");
            }
            port = rest.substr(1);
            if (port.empty()) {
                return fail("the broker's port is missing after ':'");
            }
        }
    } else {
        const std::size_t colon = rest.find(':');
        // With no colon, substr(0, npos) takes the whole rest as the host. An unbracketed IPv6
        // address such as "::1" yields an empty host and is refused below; "fe80::1" yields host
        // "fe80" and port ":1", which fails the digit check.
        address.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) {
                return fail("the broker's port is missing after ':'");
            }
        }
    }
    if (address.host.empty()) {
        return fail("the broker's host is missing");
    }
    // This refuses a path, query, fragment, user part or space that would otherwise end up in the
    // host name handed to hiredis.
    if (address.host.find_first_of("/?#@ ") != std::string::npos) {
        return fail("the broker URL takes only redis://HOST:PORT (no path, user or options)");
    }
    if (!port.empty()) {
        // The size test runs before std::stoul, so only up to five digits are ever converted. For
        // example, "99999" passes the size test and then fails the 65535 bound, and "0" fails the
        // zero test.
        if (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) == 0 ||
            std::stoul(std::string(port)) > 65535) {
            return fail("the broker's port must be a number from 1 to 65535");
        }
        address.port = static_cast<std::uint16_t>(std::stoul(std::string(port)));
    }
    // The prefix goes into every channel name on Redis. Space and control bytes are refused by c
    // <= ' ', and DEL and non-ASCII bytes by c > '~'.
    if (prefix.size() > MAX_PREFIX) {
        return fail("the channel prefix is longer than 128 characters");
    }
    for (const char c : prefix) {
        if (c <= ' ' || c > '~') {
            return fail("the channel prefix may hold only visible ASCII characters");
        }
    }
    address.prefix = std::string(prefix);
    return address;
}

// One hiredis connection: connecting until the socket reports writable, then connected.
struct RedisBroker::Link {
    // This context is owned by the Link and is freed by its destructor, including when open failed
    // with an error set on it.
    redisContext* context = nullptr;
    bool connected = false;
    // The deadline only matters while connected is false. run() and the timeout check use it to
    // bound how long a connect may take.
    Clock::time_point deadline;

    ~Link() {
        if (context != nullptr) {
            redisFree(context);
        }
    }
    // Valid only after a successful open(), since it reads the context directly.
    int fd() const { return context->fd; }
    bool has_output() const { return output_size() != 0; }

    // Starts a non-blocking connect; false with `why` when it failed at once.
    bool open(const BrokerAddress& address, Clock::duration timeout, std::string* why) {
        // Returns at once with the connect still in progress. Completion shows up later as POLLOUT
        // and is settled by finish_connect().
        context = redisConnectNonBlock(address.host.c_str(), address.port);
        if (context == nullptr) {
            *why = "out of memory";
            return false;
        }
        if (context->err != 0) {
            *why = context->errstr;
            return false;
        }
        // Not inherited by what httpd or a plug-in may start.
        ::fcntl(context->fd, F_SETFD, FD_CLOEXEC);
        // Keep-alive lets a silently dead peer be noticed even on an idle subscriber connection.
        redisEnableKeepAlive(context);
        deadline = Clock::now() + timeout;
        return true;
    }

    // The socket became writable (or failed) while connecting.
    bool finish_connect(std::string* why) {
        // SO_ERROR holds the outcome of the non-blocking connect. If getsockopt itself fails, its
        // errno is used instead, so a failure is never mistaken for success.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(context->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
        }
        if (error != 0) {
            *why = std::strerror(error);
            return false;
        }
        connected = true;
        return true;
    }

    // Reads what arrived and writes what is due; false with `why` when the connection failed.
    bool pump(short revents, std::string* why) {
        // While connecting, only writability or an error means anything, and nothing is read yet.
        if (!connected) {
            if ((revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
                return finish_connect(why);
            }
            return true;
        }
        // POLLERR and POLLHUP also lead to a read, so that hiredis sees the EOF or error and
        // reports it through errstr.
        if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0 && redisBufferRead(context) != REDIS_OK) {
            *why = context->errstr;
            return false;
        }
        // Reads come before writes in each round. Any output left over is written here as well as
        // in run()'s later flush.
        return flush(why);
    }

    // This makes one redisBufferWrite call. Whatever the socket does not take stays in obuf, and
    // has_output() then asks poll for POLLOUT in the next round.
    bool flush(std::string* why) {
        if (!connected || !has_output()) {
            return true;
        }
        int done = 0;
        if (redisBufferWrite(context, &done) != REDIS_OK) {
            *why = context->errstr;
            return false;
        }
        return true;
    }

    // obuf is an sds string: binary payloads may hold NUL bytes, so its length is sdslen's, not strlen's.
    std::size_t output_size() const { return context->obuf == nullptr ? 0 : sdslen(context->obuf); }
};

// No thread, descriptor or connection exists until start().
RedisBroker::RedisBroker(Options options, BrokerLog log) : options_(std::move(options)), log_(std::move(log)) {}

RedisBroker::~RedisBroker() {
    // The thread is joined before the eventfd is closed, so run() never polls or reads a closed
    // descriptor.
    stop();
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

void RedisBroker::log(BrokerLogLevel level, int number, const std::string& text) const {
    if (log_) {
        log_(level, number, text);
    }
}

// Redis sees the prefix followed by the local name. handle_subscriber_reply strips the prefix
// again on the way back.
std::string RedisBroker::broker_name(std::string_view channel) const {
    std::string name;
    name.reserve(options_.address.prefix.size() + channel.size());
    return name.append(options_.address.prefix).append(channel);
}

// A second call while the thread runs returns true and keeps the earlier registry. The eventfd
// made by the first start survives stop() and is reused by later starts.
bool RedisBroker::start(ChannelRegistry* registry) {
    if (thread_.joinable()) {
        return true;
    }
    registry_ = registry;
    if (wake_fd_ < 0) {
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) {
            return false;
        }
    }
    // This is reset so that a start after a stop does not make run() exit at once.
    stopping_.store(false);
    return start_quiet_thread(thread_, [this] { run(); });
}

void RedisBroker::stop() {
    if (!thread_.joinable()) {
        return;
    }
    // The flag is set before the wake-up, so the poll that the wake ends is followed by a loop
    // check that sees it.
    stopping_.store(true);
    wake();
    thread_.join();
    // The links belong to the thread, so they are freed only after join().
    delete subscriber_;
    delete publisher_;
    subscriber_ = nullptr;
    publisher_ = nullptr;
    // The wake-up descriptor stays open until destruction: a want() or drop() racing with the stop
    // still writes to a descriptor of ours.
    up_.store(false);
}

// An eventfd counter adds up writes. Several wakes before the thread reads become one readable
// event.
void RedisBroker::wake() {
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail on an eventfd we own.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

// The set ignores duplicates, but a repeated want() still marks the set changed and, while up,
// asks for a reconfirmation. That way a new subscriber to an already subscribed channel still gets
// broker_confirmed.
void RedisBroker::want(std::string_view channel) {
    {
        std::lock_guard lock(mutex_);
        wanted_.emplace(channel);
        // While down the set would only grow: a reconnection confirms every wanted channel anyway.
        if (up()) {
            reconfirm_.emplace(channel);
        }
        wanted_changed_ = true;
    }
    wake();
}

// Dropping a channel that is not wanted changes nothing and does not wake the thread.
void RedisBroker::drop(std::string_view channel) {
    {
        std::lock_guard lock(mutex_);
        auto found = wanted_.find(channel);
        if (found == wanted_.end()) {
            return;
        }
        wanted_.erase(found);
        wanted_changed_ = true;
    }
    wake();
}

// The whole RESP command is built before the lock is taken, so callers only contend for the
// append.
PublishResult RedisBroker::publish(std::string_view channel, ChannelMessageType type, std::string_view payload) {
    if (!up()) {
        return PublishResult::BROKER_DOWN;
    }
    const std::string name = broker_name(channel);
    std::string command;
    // The 40 bytes cover the fixed header and the two bulk length lines.
    command.reserve(40 + name.size() + payload.size());
    command.append("*3\r\n$7\r\nPUBLISH\r\n");
    // The channel name becomes the second array element, and its body part is empty.
    append_bulk(command, name, {});
    const char type_byte[1] = {type == ChannelMessageType::TEXT ? TYPE_TEXT : TYPE_BINARY};
    // The type byte and payload form one bulk string. For example, TEXT "hi" becomes
    // "$3\r\nthi\r\n", and BINARY with an empty payload becomes "$1\r\nb\r\n".
    append_bulk(command, std::string_view(type_byte, 1), payload);
    {
        std::lock_guard lock(mutex_);
        // Checked again under the lock: a loss clears outgoing_, and nothing may slip in after it.
        if (!up()) {
            return PublishResult::BROKER_DOWN;
        }
        // The bound covers three things: commands still waiting here, what hiredis still holds for
        // the socket (buffered_, set by the thread after each flush), and this command. With the
        // default 16 MiB limit and 15.9 MiB already held, a 200 KB message gets BROKER_BUSY.
        if (outgoing_.size() + buffered_.load() + command.size() > options_.max_buffered) {
            return PublishResult::BROKER_BUSY;
        }
        // Moving the command in when the queue is empty avoids copying it.
        if (outgoing_.empty()) {
            outgoing_ = std::move(command);
        } else {
            outgoing_.append(command);
        }
        // The count tells take_work how many publish replies the batch will bring back.
        ++outgoing_count_;
    }
    wake();
    return PublishResult::OK;
}

// Any old links are freed first. If either open fails at once, lose() frees both, logs and grows
// the retry delay.
bool RedisBroker::connect_both() {
    delete subscriber_;
    delete publisher_;
    subscriber_ = new Link;
    publisher_ = new Link;
    std::string why;
    if (!subscriber_->open(options_.address, options_.connect_timeout, &why) ||
        !publisher_->open(options_.address, options_.connect_timeout, &why)) {
        lose(why);
        return false;
    }
    return true;
}

void RedisBroker::lose(const std::string& why) {
    // exchange reports whether this loss ends an up period, and only that case is logged as a lost
    // connection.
    const bool was_up = up_.exchange(false);
    {
        // Messages not yet handed to Redis are dropped, never sent after the connection is back.
        std::lock_guard lock(mutex_);
        outgoing_.clear();
        outgoing_.shrink_to_fit();
        outgoing_count_ = 0;
        buffered_.store(0);
        // Pending reconfirmations are dropped as well. After reconnecting, wanted_changed_ makes
        // take_work resubscribe every wanted channel, and their confirmations come from Redis.
        reconfirm_.clear();
    }
    delete subscriber_;
    delete publisher_;
    subscriber_ = nullptr;
    publisher_ = nullptr;
    // A new connection starts with no subscriptions and no commands on their way, so both records
    // must start empty too.
    on_server_.clear();
    in_flight_.clear();
    publish_replies_due_ = 0;
    // The registry hears of every loss, including each failed connect attempt.
    registry_->broker_lost();

    const std::string where = options_.address.host + ":" + std::to_string(options_.address.port);
    // This is exponential backoff from first_retry up to max_retry. With the defaults the delays
    // run 100, 200, 400 and so on to 3200 ms, then stay at 5000 ms. run() resets it to zero on
    // success.
    retry_delay_ = retry_delay_.count() == 0 ? options_.first_retry : std::min(retry_delay_ * 2, options_.max_retry);
    // A loss after being up logs an error. The first failed attempt while never up logs a warning,
    // and later failures log at debug level until a connection succeeds.
    if (was_up) {
        log(BrokerLogLevel::ERROR, MSG_LOST,
            "channel broker " + where + ": connection lost (" + why +
                "); publishing fails until it is back; reconnecting in " + std::to_string(retry_delay_.count()) +
                " ms");
        outage_logged_ = true;
    } else if (!outage_logged_) {
        log(BrokerLogLevel::WARNING, MSG_CANNOT_CONNECT,
            "channel broker " + where + ": cannot connect (" + why + "); publishing fails until it can; retrying in " +
                std::to_string(retry_delay_.count()) + " ms");
        outage_logged_ = true;
    } else {
        log(BrokerLogLevel::DEBUG, MSG_STILL_DOWN,
            "channel broker " + where + ": still cannot connect (" + why + "); retrying in " +
                std::to_string(retry_delay_.count()) + " ms");
    }
}

void RedisBroker::handle_subscriber_reply(void* data) {
    const auto* reply = static_cast<const redisReply*>(data);
    // An error reply carries no channel, so it is only logged.
    if (reply->type == REDIS_REPLY_ERROR) {
        log(BrokerLogLevel::ERROR, MSG_REFUSED, "channel broker: Redis refused a subscription: " +
                                                    std::string(reply_text(reply)));
        return;
    }
    // Both subscribe confirmations ([kind, channel, count]) and messages ([kind, channel,
    // payload]) have at least three elements. Anything shorter is ignored.
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) {
        return;
    }
    const std::string_view kind = reply_text(reply->element[0]);
    const std::string_view full = reply_text(reply->element[1]);
    const std::string& prefix = options_.address.prefix;
    // Channels outside this prefix are not ours. The remaining bytes are the local channel name.
    if (full.substr(0, prefix.size()) != prefix) {
        return;
    }
    const std::string_view channel = full.substr(prefix.size());
    if (kind == "message") {
        const std::string_view body = reply_text(reply->element[2]);
        // body is not empty at this point, so size() - 1 cannot wrap. The bound applies to the
        // payload without its type byte, and text must be whole valid UTF-8.
        if (body.empty() || (body[0] != TYPE_TEXT && body[0] != TYPE_BINARY) ||
            body.size() - 1 > MAX_CHANNEL_MESSAGE ||
            (body[0] == TYPE_TEXT && !is_valid_utf8(body.data() + 1, body.size() - 1))) {
            log(BrokerLogLevel::DEBUG, MSG_FOREIGN_MESSAGE,
                "channel broker: dropped a message on " + std::string(full) + " that is not in the channel format");
            return;
        }
        // substr(1) removes the type byte, so the registry gets the payload exactly as it was
        // published.
        registry_->broker_message(channel, body[0] == TYPE_TEXT ? ChannelMessageType::TEXT : ChannelMessageType::BINARY,
                                  body.substr(1));
        return;
    }
    const bool subscribed = kind == "subscribe";
    if (!subscribed && kind != "unsubscribe") {
        return;
    }
    // Confirmations arrive in the order the commands were sent. Popping the front pairs each one
    // with its command, whatever kind the reply says.
    auto flight = in_flight_.find(std::string(channel));
    if (flight == in_flight_.end()) {
        return;
    }
    flight->second.pop_front();
    const bool settled = flight->second.empty();
    if (settled) {
        in_flight_.erase(flight);
    }
    // Only the answer to the last command sent for a channel tells its state: a SUBSCRIBE confirmed
    // with an UNSUBSCRIBE still on its way is no subscription.
    if (subscribed && settled && on_server_.count(std::string(channel)) != 0) {
        registry_->broker_confirmed(channel);
    }
}

// Shared state is only swapped or copied under the lock. All hiredis work happens afterwards, so
// callers never wait on it.
bool RedisBroker::take_work() {
    std::string commands;
    std::size_t count = 0;
    std::set<std::string, std::less<>> wanted;
    bool wanted_changed = false;
    std::set<std::string> reconfirm;
    {
        std::lock_guard lock(mutex_);
        // The swap leaves outgoing_ empty for new publishes and hands this batch over without
        // copying.
        commands.swap(outgoing_);
        count = outgoing_count_;
        outgoing_count_ = 0;
        if (wanted_changed_) {
            // A snapshot is taken only when something changed. Otherwise the subscription diff
            // below is skipped.
            wanted = wanted_;
            wanted_changed = true;
            wanted_changed_ = false;
        }
        reconfirm.swap(reconfirm_);
    }
    if (!commands.empty()) {
        // The batch is already in RESP form, so it goes into the publisher's output buffer in one
        // append, however many PUBLISH commands it holds.
        if (redisAppendFormattedCommand(publisher_->context, commands.data(), commands.size()) != REDIS_OK) {
            return false;
        }
        // One reply is due for each command in the batch.
        publish_replies_due_ += count;
    }
    if (wanted_changed) {
        auto send = [&](const char* command, const std::string& channel) {
            const std::string full = broker_name(channel);
            const char* argv[2] = {command, full.c_str()};
            const std::size_t lengths[2] = {std::strlen(command), full.size()};
            return redisAppendCommandArgv(subscriber_->context, 2, argv, lengths) == REDIS_OK;
        };
        // First, every channel subscribed on Redis that is no longer wanted gets an UNSUBSCRIBE.
        for (auto it = on_server_.begin(); it != on_server_.end();) {
            if (wanted.count(*it) == 0) {
                if (!send("UNSUBSCRIBE", *it)) {
                    return false;
                }
                in_flight_[*it].push_back(false);
                it = on_server_.erase(it);
            } else {
                ++it;
            }
        }
        // Then every wanted channel not on Redis gets a SUBSCRIBE. on_server_ is updated when the
        // command is sent, not when it is confirmed.
        for (const std::string& channel : wanted) {
            if (on_server_.count(channel) == 0) {
                if (!send("SUBSCRIBE", channel)) {
                    return false;
                }
                in_flight_[channel].push_back(true);
                on_server_.insert(channel);
            }
        }
    }
    // A channel that left and came back between two rounds is unchanged on Redis; its new
    // subscribers still wait for a confirmation, which is true at once.
    for (const std::string& channel : reconfirm) {
        // A channel with a command still on its way is confirmed by handle_subscriber_reply
        // instead. For example, a drop and a want between two rounds leave the channel in
        // on_server_ with nothing sent, so it is confirmed here.
        if (on_server_.count(channel) != 0 && in_flight_.count(channel) == 0) {
            registry_->broker_confirmed(channel);
        }
    }
    return true;
}

void RedisBroker::run() {
    // The first connect attempt happens on the first pass through the loop.
    Clock::time_point next_attempt = Clock::now();
    while (!stopping_.load()) {
        const Clock::time_point now = Clock::now();
        // When there are no links, connecting waits until the backoff delay has passed.
        if (subscriber_ == nullptr && now >= next_attempt) {
            if (!connect_both()) {
                next_attempt = Clock::now() + retry_delay_;
            }
        }

        // Slot 0 is the eventfd, and slots 1 and 2 are the subscriber and publisher. poll ignores
        // the -1 entries while there are no links.
        pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        // Without connections: sleep until the next attempt. Connecting: until the connect deadline.
        // Connected: until woken or the sockets have something.
        std::optional<Clock::time_point> wake_at;
        if (subscriber_ != nullptr) {
            Link* links[2] = {subscriber_, publisher_};
            for (int i = 0; i < 2; ++i) {
                fds[i + 1].fd = links[i]->fd();
                // A connected link always polls for input, and for output only while hiredis holds
                // bytes. A connecting link waits for writability.
                fds[i + 1].events = static_cast<short>(
                    links[i]->connected ? (POLLIN | (links[i]->has_output() ? POLLOUT : 0)) : POLLOUT);
                if (!links[i]->connected) {
                    wake_at = wake_at ? std::min(*wake_at, links[i]->deadline) : links[i]->deadline;
                }
            }
        } else {
            wake_at = next_attempt;
        }
        // A timeout of -1 means poll waits indefinitely, which is the connected case, where only
        // the sockets or a wake matter.
        int timeout = -1;
        if (wake_at) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*wake_at - now).count();
            // duration_cast truncates, so one millisecond is added to avoid waking just before the
            // deadline. For example, 250.4 ms left gives 251. The result is clamped to 0 to 60000.
            timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
        }
        const int ready = ::poll(fds, 3, timeout);
        // EINTR only repeats the round. Any other poll failure is treated like a lost connection.
        if (ready < 0 && errno != EINTR) {
            lose(std::strerror(errno));
            next_attempt = Clock::now() + retry_delay_;
            continue;
        }
        // Reading the counter resets it to zero, so every wake so far is consumed together.
        if ((fds[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
        }
        // The flag is checked again after poll, so stop() is never held up by network work.
        // Without links, the loop simply waits for the next attempt.
        if (stopping_.load() || subscriber_ == nullptr) {
            continue;
        }

        std::string why;
        // This is recorded before pumping, so the round in which both links finish connecting can
        // be recognised below.
        const bool was_connected = subscriber_->connected && publisher_->connected;
        // If the subscriber fails, the publisher is not pumped, and the round ends in lose() with
        // the subscriber's reason.
        bool ok = subscriber_->pump(fds[1].revents, &why) && publisher_->pump(fds[2].revents, &why);
        const bool connecting = !(subscriber_->connected && publisher_->connected);
        // The check applies only while at least one link is still connecting, and the earlier of
        // the two deadlines decides.
        if (ok && connecting && Clock::now() >= std::min(subscriber_->deadline, publisher_->deadline)) {
            why = "connection timed out";
            ok = false;
        }
        if (ok && subscriber_->connected) {
            void* reply = nullptr;
            // This drains every complete reply already read. A null reply with REDIS_OK means the
            // rest of the buffer is still incomplete.
            while (ok && (ok = redisGetReplyFromReader(subscriber_->context, &reply) == REDIS_OK) && reply != nullptr) {
                handle_subscriber_reply(reply);
                freeReplyObject(reply);
                reply = nullptr;
            }
            if (!ok) {
                why = subscriber_->context->errstr;
            }
        }
        if (ok && publisher_->connected) {
            void* reply = nullptr;
            while (ok && (ok = redisGetReplyFromReader(publisher_->context, &reply) == REDIS_OK) && reply != nullptr) {
                const auto* answer = static_cast<const redisReply*>(reply);
                if (answer->type == REDIS_REPLY_ERROR) {
                    log(BrokerLogLevel::DEBUG, MSG_REFUSED,
                        "channel broker: Redis refused a publish: " + std::string(reply_text(answer)));
                }
                // Publish replies are only counted down. A refusal is logged and changes nothing
                // else.
                if (publish_replies_due_ > 0) {
                    --publish_replies_due_;
                }
                freeReplyObject(reply);
                reply = nullptr;
            }
            if (!ok) {
                why = publisher_->context->errstr;
            }
        }
        if (ok && subscriber_->connected && publisher_->connected) {
            // This is the first round with both links connected. Marking the wanted set as changed
            // makes take_work subscribe to all of it, because on_server_ is empty on a fresh
            // connection.
            if (!was_connected) {
                {
                    // Resubscribe everything that is wanted now.
                    std::lock_guard lock(mutex_);
                    wanted_changed_ = true;
                }
                const std::string where = options_.address.host + ":" + std::to_string(options_.address.port);
                log(BrokerLogLevel::INFO, MSG_CONNECTED,
                    "channel broker " + where + " connected" + (outage_logged_ ? "; publishing works again" : ""));
                retry_delay_ = std::chrono::milliseconds(0);
                outage_logged_ = false;
                // up_ is set only once both links are connected. The release store pairs with the
                // acquire load in up(), so a publisher that sees it up can queue commands.
                up_.store(true, std::memory_order_release);
            }
            // take_work runs before the flushes, so commands queued in this round are written in
            // this same round.
            ok = take_work() && subscriber_->flush(&why) && publisher_->flush(&why);
            if (ok) {
                // This records what is still unsent after the write. publish() adds it to its
                // bound, so a stalled Redis makes publishing answer busy rather than buffer
                // without end.
                buffered_.store(publisher_->output_size());
            } else if (why.empty()) {
                why = "out of memory";
            }
        }
        if (!ok) {
            // lose() has already grown retry_delay_, so the next attempt waits for the new delay.
            lose(why);
            next_attempt = Clock::now() + retry_delay_;
        }
    }
}

}  // namespace quenlo
