// Parked connections on the event MPM: the handler returns SUSPENDED, and a few loop threads per child
// process (each with its own epoll) serve every connection of the child: read, parse, deliver and
// answer on the loop thread, without a thread of httpd's held while a connection is idle.
//
// How httpd 2.4's event MPM treats a suspended connection (server/mpm/event/event.c): it counts it in
// suspended_count and connection_count, runs the suspend_connection hooks last thing on the worker
// thread, and then leaves it alone; 2.4 has no call that hands it back. Its counters are released by
// a cleanup on the connection's pool (decrement_connection_count, which looks at c->cs->state), and
// a graceful stop waits until connection_count is zero. So a loop ends a connection by finishing the
// request (ap_process_request_after_handler: the EOR bucket logs it and frees its pool), putting the
// state back to SUSPENDED for that cleanup, and destroying the connection's pool, which the MPM would
// otherwise have recycled: that closes the socket and releases the counters.
#include "drivers.h"

#include "ap_mpm.h"
#include "http_config.h"
#include "http_connection.h"
#include "http_log.h"
#include "http_core.h"
#include "http_request.h"
#include "mpm_common.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "module_glue.h"
#include "quiet_thread.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

extern "C" {
APLOG_USE_MODULE(quenlo);
}


#pragma weak ap_hook_child_stopping

namespace quenlo {

// One loop thread and the connections it serves.
class ParkedLoop {
public:
    ParkedLoop() = default;
    ParkedLoop(const ParkedLoop&) = delete;
    ParkedLoop& operator=(const ParkedLoop&) = delete;
    ~ParkedLoop();

    bool start();
    // Any thread: hand over a connection, or ask for it to be looked at.
    void adopt(QuenloConnectionState* state);
    void wake(QuenloConnectionState* state);
    // Ends every connection with the going-away frame; then waits until `until` at most for the thread.
    void request_stop();
    void wait_stopped(std::chrono::steady_clock::time_point until);
    // Whether the thread still runs: it missed the stop's bound.
    bool running() const { return thread_.joinable(); }
    // Lets a loop that is still running go on on its own: the object is then never destroyed.
    void abandon() { thread_.detach(); }

private:
    void run();
    void turn(QuenloConnectionState* state, std::uint32_t events, bool ready);
    void update(QuenloConnectionState* state);
    void finish(QuenloConnectionState* state);
    void take_pending(std::vector<QuenloConnectionState*>& into);
    void signal();
    void bury(conn_rec* c, StreamTime adopted);
    void release_buried(bool all);

    int epoll_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;  // guards pending_, adopted_ and the connections' `pending` flags
    std::vector<QuenloConnectionState*> pending_;
    std::vector<QuenloConnectionState*> adopted_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> done_{false};
    // Loop thread only.
    // The connections it serves, linked through their states (no allocation per connection).
    QuenloConnectionState* first_ = nullptr;
    std::size_t served_ = 0;
    void link(QuenloConnectionState* state);
    void unlink(QuenloConnectionState* state);
    std::set<std::pair<StreamTime, QuenloConnectionState*>> timers_;
    // Finished connections whose pools wait until the MPM's worker is surely done with them.
    std::vector<std::pair<StreamTime, conn_rec*>> buried_;
    char scratch_[SCRATCH_SIZE];
};

namespace {

constexpr int LOOPS_PER_CHILD = 2;
constexpr int MAX_EVENTS = 256;
// A stop ends each parked connection in at most two bounded steps of a second (the last frame out,
// then the client's end), so the loops are done well within this.
constexpr std::chrono::milliseconds STOP_BOUND{3500};

std::atomic<bool> parking{false};
std::once_flag loops_started;
// Published once all of them run: the stop reads it on another thread than the one that made them.
using LoopList = std::vector<std::unique_ptr<ParkedLoop>>;
std::atomic<LoopList*> loops{nullptr};
std::atomic<bool> loops_failed{false};
std::atomic<unsigned> next_loop{0};

void wake_loop(void* context) {
    auto* state = static_cast<QuenloConnectionState*>(context);
    if (state->loop != nullptr) {
        state->loop->wake(state);
    }
}

bool mpm_is_event() {
    int async = 0;
    const char* name = ap_show_mpm();
    return ap_mpm_query(AP_MPMQ_IS_ASYNC, &async) == APR_SUCCESS && async != 0 && name != nullptr &&
           std::strcmp(name, "event") == 0;
}

int decide_model(apr_pool_t*, apr_pool_t*, apr_pool_t*, server_rec* s) {
    parking.store(mpm_is_event(), std::memory_order_release);
    // The first pass only checks the configuration; say it once, when the server really starts.
    if (ap_state_query(AP_SQ_MAIN_STATE) != AP_SQ_MS_CREATE_PRE_CONFIG) {
        if (parking.load()) {
            ap_log_error(APLOG_MARK, APLOG_INFO, 0, s,
                         QNLNO(00001) "WebSocket connections are parked between messages on %d event loops per "
                                      "child process (MPM %s)",
                         LOOPS_PER_CHILD, ap_show_mpm());
        } else {
            ap_log_error(APLOG_MARK, APLOG_INFO, 0, s,
                         QNLNO(00002) "WebSocket connections each keep their thread (MPM %s cannot park them)",
                         ap_show_mpm());
        }
    }
    return OK;
}

// Once the loops stop, a connection that still arrives keeps its thread: the process's stop registry
// ends it.
std::atomic<bool> loops_stopping{false};
// Connections parked by a handler and not yet taken over by a loop: a stopping loop stays until they
// have arrived, so that none is left with no thread to end it.
std::atomic<int> in_flight{0};

// The count of one connection goes down once: when a loop takes it over, or when its pool goes
// without that (the MPM closed it instead of suspending it).
void arrived(QuenloConnectionState& state) {
    if (!state.arrived.exchange(true)) {
        in_flight.fetch_sub(1);
    }
}

apr_status_t never_arrived(void* data) {
    arrived(*static_cast<QuenloConnectionState*>(data));
    return APR_SUCCESS;
}

// All loops end their connections at once, within one bound.
void stop_all_loops() {
    loops_stopping.store(true);
    LoopList* list = loops.load(std::memory_order_acquire);
    if (list == nullptr) {
        return;
    }
    for (auto& loop : *list) {
        loop->request_stop();
    }
    const auto until = std::chrono::steady_clock::now() + STOP_BOUND;
    for (auto& loop : *list) {
        loop->wait_stopped(until);
    }
}

// With the child's pool. A loop that did not end within the bound still runs on its object, its
// epoll and its wake descriptor: it is left to the process's exit, never freed under its thread.
apr_status_t drop_loops(void*) {
    LoopList* list = loops.load(std::memory_order_acquire);
    if (list == nullptr) {
        return APR_SUCCESS;
    }
    stop_all_loops();
    loops.store(nullptr, std::memory_order_release);
    for (auto& loop : *list) {
        if (loop->running()) {
            loop->abandon();
            ParkedLoop* kept = loop.release();
            // httpd unloads the module before the process ends, so no leak checker would see it held.
#if defined(__SANITIZE_ADDRESS__)
            __lsan_ignore_object(kept);
#else
            (void)kept;
#endif
        }
    }
    delete list;
    return APR_SUCCESS;
}

server_rec* child_server = nullptr;

void remember_child(apr_pool_t* pchild, server_rec* s) {
    child_server = s;
    // Here, on the child's main thread: the loops start later on a worker, which must not touch this
    // pool. Before the other cleanups, so that the connections end while the process's services
    // (stop registry, channels) are still there.
    apr_pool_pre_cleanup_register(pchild, nullptr, drop_loops);
}

// The loops start with the first parked connection, so a child that serves none has no extra thread.
void start_loops() {
    std::call_once(loops_started, [] {
        auto* made = new LoopList;
        for (int i = 0; i < LOOPS_PER_CHILD; ++i) {
            auto loop = std::make_unique<ParkedLoop>();
            if (!loop->start()) {
                ap_log_error(APLOG_MARK, APLOG_ERR, errno, child_server,
                             QNLNO(00003) "cannot start a WebSocket event loop; connections keep their threads");
                break;
            }
            made->push_back(std::move(loop));
        }
        if (made->empty()) {
            delete made;
            loops_failed.store(true);
            return;
        }
        loops.store(made, std::memory_order_release);
    });
}

void stop_loops(apr_pool_t*, int) { stop_all_loops(); }

// The MPM's last word on a suspended connection, on the worker thread that served the handshake:
// from here on no thread of httpd's touches the connection, and a loop takes it.
void on_suspend(conn_rec* c, request_rec*) {
    auto* state = static_cast<QuenloConnectionState*>(ap_get_module_config(c->conn_config, &quenlo_module));
    if (state == nullptr || state->loop == nullptr) {
        return;
    }
    ap_set_module_config(c->conn_config, &quenlo_module, nullptr);
    state->loop->adopt(state);
    arrived(*state);
}

}  // namespace

bool parking_available() {
    if (!parking.load(std::memory_order_acquire) || loops_stopping.load(std::memory_order_acquire)) {
        return false;
    }
    start_loops();
    return loops.load(std::memory_order_acquire) != nullptr && !loops_failed.load();
}

void register_parked_hooks() {
    ap_hook_post_config(decide_model, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_child_init(remember_child, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_suspend_connection(on_suspend, nullptr, nullptr, APR_HOOK_REALLY_LAST);
    if (&ap_hook_child_stopping != nullptr) {
        ap_hook_child_stopping(stop_loops, nullptr, nullptr, APR_HOOK_MIDDLE);
    }
}

bool park_connection(QuenloConnectionState& state) {
    // Counted before the stop flag is read, as the stop sets the flag before it reads the count: either
    // this connection sees the stop and keeps its thread, or the stop waits for it.
    in_flight.fetch_add(1);
    const LoopList* list = loops.load(std::memory_order_acquire);
    if (loops_stopping.load() || list == nullptr) {
        in_flight.fetch_sub(1);
        return false;
    }
    apr_pool_pre_cleanup_register(state.connection->pool, &state, never_arrived);
    const unsigned index = next_loop.fetch_add(1, std::memory_order_relaxed) % list->size();
    state.loop = (*list)[index].get();
    state.transport->set_waker(wake_loop, &state);
    ap_set_module_config(state.connection->conn_config, &quenlo_module, &state);
    return true;
}

// ---- the loop ----

// Only a loop whose thread has ended (or never started) is destroyed: see drop_loops.
ParkedLoop::~ParkedLoop() {
    if (epoll_ >= 0) {
        ::close(epoll_);
    }
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

bool ParkedLoop::start() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wake_fd_ < 0) {
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_fd_, &event) != 0) {
        return false;
    }
    return start_quiet_thread(thread_, [this] { run(); });
}

void ParkedLoop::signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

void ParkedLoop::adopt(QuenloConnectionState* state) {
    std::lock_guard guard(mutex_);
    adopted_.push_back(state);
    signal();
}

void ParkedLoop::wake(QuenloConnectionState* state) {
    std::lock_guard guard(mutex_);
    if (state->pending) {
        return;
    }
    state->pending = true;
    const bool first = pending_.empty();
    pending_.push_back(state);
    if (first) {
        signal();
    }
}

void ParkedLoop::request_stop() {
    if (thread_.joinable()) {
        stopping_.store(true, std::memory_order_release);
        signal();
    }
}

void ParkedLoop::wait_stopped(std::chrono::steady_clock::time_point until) {
    if (!thread_.joinable()) {
        return;
    }
    while (!done_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done_.load()) {
        thread_.join();
    }
}

void ParkedLoop::take_pending(std::vector<QuenloConnectionState*>& into) {
    std::lock_guard guard(mutex_);
    into.swap(pending_);
    for (QuenloConnectionState* state : into) {
        state->pending = false;
    }
}

// Registers what the connection waits for now, and its next deadline.
void ParkedLoop::update(QuenloConnectionState* state) {
    ConnectionStream& stream = *state->stream;
    std::uint32_t wanted = 0;
    if (stream.wants_read()) {
        wanted |= EPOLLIN | EPOLLRDHUP;
    }
    if (stream.wants_write()) {
        wanted |= EPOLLOUT;
    }
    if (!state->in_poll_set || wanted != state->polled_events) {
        epoll_event event{};
        event.events = wanted;
        event.data.ptr = state;
        const int op = state->in_poll_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (::epoll_ctl(epoll_, op, state->transport->descriptor(), &event) == 0) {
            state->in_poll_set = true;
            state->polled_events = wanted;
        } else if (!state->poll_failed) {
            // Unpolled, the connection would hear nothing more: it ends on its timers instead.
            state->poll_failed = true;
            ap_log_cerror(APLOG_MARK, APLOG_ERR, errno, state->connection,
                          QNLNO(00020) "cannot poll a WebSocket connection on its event loop; it is ended");
            stream.close(EndCause::GOING_AWAY, StreamClock::now());
        }
    }
    const std::optional<StreamTime> deadline = stream.next_deadline();
    if (state->has_schedule && (!deadline || *deadline != state->scheduled)) {
        timers_.erase({state->scheduled, state});
        state->has_schedule = false;
    }
    if (deadline && !state->has_schedule) {
        state->scheduled = *deadline;
        state->has_schedule = true;
        timers_.insert({*deadline, state});
    }
}

void ParkedLoop::turn(QuenloConnectionState* state, std::uint32_t events, bool ready) {
    const bool readable = ready || (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    const bool writable = ready || (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
    const bool more = serve_turn(*state, readable, writable, scratch_, sizeof scratch_);
    if (state->stream->finished()) {
        finish(state);
        return;
    }
    update(state);
    if (more) {
        wake(state);  // after the other ready connections had their turn
    }
}

void ParkedLoop::link(QuenloConnectionState* state) {
    state->served = true;
    state->previous_served = nullptr;
    state->next_served = first_;
    if (first_ != nullptr) {
        first_->previous_served = state;
    }
    first_ = state;
    ++served_;
}

void ParkedLoop::unlink(QuenloConnectionState* state) {
    if (!state->served) {
        return;
    }
    state->served = false;
    (state->previous_served != nullptr ? state->previous_served->next_served : first_) = state->next_served;
    if (state->next_served != nullptr) {
        state->next_served->previous_served = state->previous_served;
    }
    --served_;
}

// Ends the connection for the MPM (see the top of this file), on this loop thread.
void ParkedLoop::finish(QuenloConnectionState* state) {
    if (state->in_poll_set) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, state->transport->descriptor(), nullptr);
        state->in_poll_set = false;
    }
    if (state->has_schedule) {
        timers_.erase({state->scheduled, state});
        state->has_schedule = false;
    }
    unlink(state);
    notify_closed(*state);
    {
        // Plug-in threads are gone with on_close; a wake they left behind is dropped here.
        std::lock_guard guard(mutex_);
        if (state->pending) {
            pending_.erase(std::remove(pending_.begin(), pending_.end(), state), pending_.end());
            state->pending = false;
        }
    }
    state->transport->set_waker(nullptr, nullptr);
    request_rec* r = state->request;
    conn_rec* c = state->connection;
    // The 101 head went out as an interim response: no second response may follow.
    r->eos_sent = 1;
    c->keepalive = AP_CONN_CLOSE;
    const StreamTime adopted = state->adopted;
    ap_process_request_after_handler(r);
    if (c->cs != nullptr) {
        c->cs->state = CONN_STATE_SUSPENDED;
    }
    bury(c, adopted);
}

// The MPM's worker still writes two fields of the connection (c->sbh, then its own suspended flag)
// right after the suspend_connection hooks return, and a loop may finish a connection within
// microseconds of taking it over (a client that left at once). So its pool goes only once the first
// of those writes is seen and a grace period has passed since the hand-over.
constexpr std::chrono::milliseconds BURIAL_GRACE{10};

void ParkedLoop::bury(conn_rec* c, StreamTime adopted) { buried_.emplace_back(adopted + BURIAL_GRACE, c); }

void ParkedLoop::release_buried(bool all) {
    const StreamTime now = StreamClock::now();
    auto keep = buried_.begin();
    for (auto& [due, c] : buried_) {
        const bool worker_done = __atomic_load_n(&c->sbh, __ATOMIC_ACQUIRE) == nullptr;
        if ((all || now >= due) && worker_done) {
            apr_pool_destroy(c->pool);
        } else {
            *keep++ = {due, c};
        }
    }
    buried_.erase(keep, buried_.end());
}

void ParkedLoop::run() {
    epoll_event events[MAX_EVENTS];
    std::vector<QuenloConnectionState*> woken;
    bool stop_seen = false;
    for (;;) {
        int timeout = -1;
        if (!timers_.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - StreamClock::now());
            timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
        }
        if (stop_seen || !buried_.empty()) {
            const int most = buried_.empty() ? 100 : static_cast<int>(BURIAL_GRACE.count());
            timeout = timeout < 0 || timeout > most ? most : timeout;
        }
        const int count = ::epoll_wait(epoll_, events, MAX_EVENTS, timeout);
        for (int i = 0; i < count; ++i) {
            auto* state = static_cast<QuenloConnectionState*>(events[i].data.ptr);
            if (state == nullptr) {
                std::uint64_t drained = 0;
                [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &drained, sizeof drained);
                continue;
            }
            if (state->served) {
                turn(state, events[i].events, false);
            }
        }
        std::vector<QuenloConnectionState*> adopted;
        {
            std::lock_guard guard(mutex_);
            adopted.swap(adopted_);
        }
        for (QuenloConnectionState* state : adopted) {
            link(state);
            state->adopted = StreamClock::now();
            state->transport->adopt_thread();
            if (stopping_.load(std::memory_order_acquire)) {
                state->stream->close(EndCause::GOING_AWAY, StreamClock::now());
            }
            turn(state, 0, true);
        }
        take_pending(woken);
        for (QuenloConnectionState* state : woken) {
            if (state->served) {
                turn(state, 0, false);
            }
        }
        woken.clear();
        const StreamTime now = StreamClock::now();
        while (!timers_.empty() && timers_.begin()->first <= now) {
            QuenloConnectionState* state = timers_.begin()->second;
            timers_.erase(timers_.begin());
            state->has_schedule = false;
            turn(state, 0, false);
        }
        if (stopping_.load(std::memory_order_acquire) && !stop_seen) {
            stop_seen = true;
            std::vector<QuenloConnectionState*> all;
            all.reserve(served_);
            for (QuenloConnectionState* state = first_; state != nullptr; state = state->next_served) {
                all.push_back(state);
            }
            for (QuenloConnectionState* state : all) {
                state->stream->close(EndCause::GOING_AWAY, StreamClock::now());
                turn(state, 0, false);
            }
        }
        release_buried(false);
        if (stop_seen && served_ == 0 && in_flight.load() == 0) {
            std::lock_guard guard(mutex_);
            if (adopted_.empty()) {
                break;
            }
        }
    }
    // The grace period is over for all but the last few; those wait it out here.
    for (int round = 0; round < 100 && !buried_.empty(); ++round) {
        std::this_thread::sleep_for(BURIAL_GRACE);
        release_buried(true);
    }
    done_.store(true, std::memory_order_release);
}

}  // namespace quenlo
