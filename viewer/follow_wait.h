// Viewer core: waiting, without spinning, for a followed file to grow, a new file to appear at its
// path, or its client to leave.
#pragma once

namespace viewer {

// How long one wait lasts at most. With inotify a change wakes the wait at once and the timeout
// only catches writes that raise no event (through a memory map, on some network file systems);
// without it, the timeout is the polling interval and bounds the delay of appended text.
inline constexpr int WATCHED_TIMEOUT_MS = 1000;
inline constexpr int POLLED_TIMEOUT_MS = 200;

enum class WaitResult {
    FILE_MAY_HAVE_GROWN,  // an event, or the timeout: read the file (and look at its path) again
    CLIENT_GONE,          // the client closed or reset its end of the connection
};

// One per follow request. Watches the followed files for writes and the folder of their path for a
// file created or moved in (how a rotated log comes back), and falls back to timed polling when
// inotify cannot watch a file (no more instances for the user, a file system without events).
class GrowthWatch {
public:
    // Watches the folder of `path`; files are added with add_file.
    explicit GrowthWatch(const char* path);
    ~GrowthWatch();
    GrowthWatch(const GrowthWatch&) = delete;
    GrowthWatch& operator=(const GrowthWatch&) = delete;

    // True while a file is watched for writes.
    bool watching() const { return file_watches_ > 0; }

    // Watches an open file for writes, beside those watched already, whatever name it has now;
    // `path` serves where the open file cannot be named (no /proc). Returns the watch, or -1.
    int add_file(int fd, const char* path);
    // Stops watching a file added before (a negative watch is ignored).
    void remove_file(int watch);

    // Blocks until a watched file changes, a file appears in the folder, the client's socket
    // `client_fd` reports a hang-up (a negative descriptor is not watched), or the timeout passes.
    // Data the client sent does not wake it.
    WaitResult wait(int client_fd);

private:
    int inotify_fd_ = -1;
    int file_watches_ = 0;
};

}  // namespace viewer
