// Viewer core: waiting, without spinning, for a followed file to grow or its client to leave.
#include "follow_wait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace viewer {
namespace {

// The folder that holds `path` ("." for a bare name).
std::string folder_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return ".";
    }
    if (slash == path) {
        return "/";
    }
    return std::string(path, static_cast<std::size_t>(slash - path));
}

}  // namespace

GrowthWatch::GrowthWatch(const char* path) {
    if (path == nullptr) {
        return;
    }
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) {
        return;
    }
    // Only what puts a file at a name: rotation renames or creates one, and the other logs that are
    // written in the same folder raise no event here.
    ::inotify_add_watch(inotify_fd_, folder_of(path).c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
}

GrowthWatch::~GrowthWatch() {
    if (inotify_fd_ >= 0) {
        ::close(inotify_fd_);
    }
}

int GrowthWatch::add_file(int fd, const char* path) {
    if (inotify_fd_ < 0) {
        return -1;
    }
    // The descriptor's link names the open file even after it was renamed or removed, and a new
    // file at the path is not taken for it.
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
    int watch = fd >= 0 ? ::inotify_add_watch(inotify_fd_, by_descriptor.c_str(), IN_MODIFY) : -1;
    if (watch < 0 && path != nullptr) {
        watch = ::inotify_add_watch(inotify_fd_, path, IN_MODIFY);
    }
    if (watch >= 0) {
        ++file_watches_;
    }
    return watch;
}

void GrowthWatch::remove_file(int watch) {
    if (inotify_fd_ >= 0 && watch >= 0) {
        ::inotify_rm_watch(inotify_fd_, watch);
        --file_watches_;
    }
}

WaitResult GrowthWatch::wait(int client_fd) {
    pollfd fds[2] = {};
    nfds_t count = 0;
    int client_slot = -1;
    if (client_fd >= 0) {
        // Only the peer's hang-up is asked for: a pipelined request waiting in the socket must
        // not wake the loop over and over.
        client_slot = static_cast<int>(count);
        fds[count++] = {client_fd, POLLRDHUP, 0};
    }
    if (inotify_fd_ >= 0) {
        fds[count++] = {inotify_fd_, POLLIN, 0};
    }
    const int timeout = watching() ? WATCHED_TIMEOUT_MS : POLLED_TIMEOUT_MS;
    int ready = 0;
    do {
        ready = ::poll(fds, count, timeout);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        return WaitResult::FILE_MAY_HAVE_GROWN;
    }
    if (client_slot >= 0 && (fds[client_slot].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return WaitResult::CLIENT_GONE;
    }
    if (inotify_fd_ >= 0) {
        // Drain the queued events before the caller reads, so that a change made after the read
        // leaves an event behind for the next wait.
        alignas(inotify_event) char events[4096];
        while (::read(inotify_fd_, events, sizeof events) > 0) {
        }
    }
    return WaitResult::FILE_MAY_HAVE_GROWN;
}

}  // namespace viewer
