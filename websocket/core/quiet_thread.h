// Threads of the module's own inside httpd's processes: they take no signal, since httpd's processes
// handle theirs on their own threads.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace quenlo {

// Starts `body` on `thread` with every signal blocked there; false when the thread could not start.
template <typename Body>
bool start_quiet_thread(std::thread& thread, Body&& body) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = true;
    try {
        thread = std::thread(std::forward<Body>(body));
    } catch (...) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

}  // namespace quenlo
