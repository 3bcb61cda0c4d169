// Thread per connection (worker and prefork MPMs, or an event MPM that cannot park): the accepting
// thread waits on its one connection, and plug-in threads wake it through an eventfd.
#include "drivers.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "child_stop.h"
#include "http_log.h"
#include "module_glue.h"

extern "C" {
APLOG_USE_MODULE(quenlo);
}

namespace quenlo {
namespace {

void wake_eventfd(void* context) {
    const int fd = *static_cast<int*>(context);
    if (fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
}

void drain_eventfd(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

// Milliseconds until the stream's next deadline, -1 without one.
int wait_ms(const ConnectionStream& stream) {
    const std::optional<StreamTime> deadline = stream.next_deadline();
    if (!deadline) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - StreamClock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

short socket_events(ConnectionStream& stream) {
    short events = 0;
    if (stream.wants_read()) {
        events |= POLLIN;
    }
    if (stream.wants_write()) {
        events |= POLLOUT;
    }
    return events;
}

// The loop of one connection. live: the process's stop registry (null once the stop is being
// handled, when a plain poll waits out the bounded end).
void run(QuenloConnectionState& state, StoppableConnection* live, int wake_fd) {
    ConnectionStream& stream = *state.stream;
    char scratch[SCRATCH_SIZE];
    bool ready = true;  // the first turn reads what came with the handshake and writes what is queued
    while (!stream.finished()) {
        const bool more = serve_turn(state, ready, ready, scratch, sizeof scratch);
        if (stream.finished()) {
            break;
        }
        const int timeout = more ? 0 : wait_ms(stream);
        const short events = socket_events(stream);
        if (live != nullptr) {
            // same shape as websocket/core/wire_protocol.cpp (closing_frame): a switch over an enum, one
            // case a line; what each case does has nothing in common.
            switch (live->wait_readable(wake_fd, timeout, events)) {
                case WaitResult::READABLE:
                    ready = true;
                    continue;
                case WaitResult::WOKEN:
                    drain_eventfd(wake_fd);
                    ready = more;
                    continue;
                case WaitResult::INTERRUPTED:
                    ready = more;
                    continue;
                case WaitResult::STOPPING:
                    // A forced stop closed httpd's descriptor: ours takes its place for the last frame.
                    live->prepare_last_write(nullptr);
                    stream.close(EndCause::GOING_AWAY, StreamClock::now());
                    live = nullptr;
                    ready = true;
                    continue;
                case WaitResult::FAILED:
                    return;
            }
        }
        pollfd wanted[2] = {{state.transport->descriptor(), events, 0}, {wake_fd, POLLIN, 0}};
        const int n = ::poll(wanted, wake_fd >= 0 ? 2 : 1, timeout);
        if (n < 0 && errno != EINTR) {
            return;
        }
        if (wake_fd >= 0 && n > 0 && wanted[1].revents != 0) {
            drain_eventfd(wake_fd);
        }
        ready = more || (n > 0 && wanted[0].revents != 0);
    }
}

struct ThreadWake {
    int fd = -1;
};

}  // namespace

void drive_on_thread(QuenloConnectionState& state, StoppableConnection& live) {
    ThreadWake wake;
    wake.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake.fd < 0) {
        ap_log_cerror(APLOG_MARK, APLOG_WARNING, errno, state.connection,
                      QNLNO(00019) "cannot make the wake descriptor of a WebSocket connection: what the plug-in "
                                   "sends from its own threads waits for the connection's next event");
    }
    state.transport->adopt_thread();
    state.transport->set_waker(wake_eventfd, &wake.fd);
    run(state, live.usable() ? &live : nullptr, wake.fd);
    notify_closed(state);
    // Plug-in threads are gone with on_close; nothing wakes this descriptor any more.
    state.transport->set_waker(nullptr, nullptr);
    if (wake.fd >= 0) {
        ::close(wake.fd);
    }
}

void finish_on_thread(QuenloConnectionState& state) {
    state.stream->close(EndCause::GOING_AWAY, StreamClock::now());
    run(state, nullptr, -1);
    notify_closed(state);
}

}  // namespace quenlo
