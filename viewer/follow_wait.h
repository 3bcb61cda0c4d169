// Viewer core: waiting, without spinning, for a followed file to grow or its client to leave.
#pragma once

namespace viewer {

// How long one wait lasts at most. With inotify a change wakes the wait at once and the timeout
// only catches writes that raise no event (through a memory map, on some network file systems);
// without it, the timeout is the polling interval and bounds the delay of appended text.
inline constexpr int WATCHED_TIMEOUT_MS = 1000;
inline constexpr int POLLED_TIMEOUT_MS = 200;

enum class WaitResult {
    FILE_MAY_HAVE_GROWN,  // an event, or the timeout: read the file again
    CLIENT_GONE,          // the client closed or reset its end of the connection
};

// One per follow request. Falls back to timed polling when inotify cannot watch the file
// (no more instances for the user, a file system without events, an unknown path).
class GrowthWatch {
public:
    explicit GrowthWatch(const char* path);
    ~GrowthWatch();
    GrowthWatch(const GrowthWatch&) = delete;
    GrowthWatch& operator=(const GrowthWatch&) = delete;

    bool watching() const { return inotify_fd_ >= 0; }

    // Blocks until the file changes, the client's socket `client_fd` reports a hang-up (a negative
    // descriptor is not watched), or the timeout passes. Data the client sent does not wake it.
    WaitResult wait(int client_fd);

private:
    int inotify_fd_ = -1;
};

}  // namespace viewer
