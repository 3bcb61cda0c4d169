// Viewer core: following a path rather than one open file, across log rotation, the way `tail -F` does.
#pragma once

#include "follow_wait.h"

#include <apr_file_io.h>
#include <apr_pools.h>

#include <sys/types.h>

namespace viewer {

enum class PathChange {
    NONE,       // nothing to do: wait for more
    TRUNCATED,  // the file shrank below what was read: it is read again from its start
    DRAIN,      // a new file with data is at the path: read the rest of this one, then look again
    NEW_FILE,   // file() is now the file at the path, at its start
    GONE,       // the path names no file; the open file is still read while it lasts
};

// The file at a path, followed across rotations:
// - renamed away and a new file created (logrotate's `create`): the old file is read to its end and
//   the new one from its start, once it has data. A writer that keeps the old file open until it is
//   told to reopen (httpd itself after a graceful restart) loses nothing: until then the new file is
//   empty and the old one is still read.
// - truncated in place (`copytruncate`): read again from the start when it is found shorter than
//   what was read;
// - removed: the open file is still read, and a file that appears at the path later is followed.
// A file that is at the path for less time than one look takes (normally well under a millisecond
// after a change, as the watch wakes at once) can be missed, as with `tail -F`.
class FollowedPath {
public:
    // Takes `file` (open on `path`, positioned where reading goes on) over: it is closed here when
    // another takes its place, and at the latest when this object goes. Files opened later live in
    // pools of their own below `pool`, so following through many rotations does not grow it.
    FollowedPath(const char* path, apr_file_t* file, apr_pool_t* pool);
    ~FollowedPath();
    FollowedPath(const FollowedPath&) = delete;
    FollowedPath& operator=(const FollowedPath&) = delete;

    apr_file_t* file() const { return current_.file; }
    const char* path() const { return path_; }
    bool watching() const { return watch_.watching(); }

    // Looks at the open file and at the path. Call it when everything the open file had was read;
    // after anything but NONE, read again before waiting.
    PathChange check();

    WaitResult wait(int client_fd) { return watch_.wait(client_fd); }

private:
    struct Opened {
        apr_file_t* file = nullptr;
        apr_pool_t* pool = nullptr;  // null for the file given to the constructor
        dev_t device = 0;
        ino_t inode = 0;
        int watch = -1;
    };

    void close(Opened& opened);
    bool open_path(Opened& opened);

    const char* path_;
    apr_pool_t* pool_;
    GrowthWatch watch_;
    Opened current_;
    Opened next_;            // a new file at the path, not followed yet
    bool next_ready_ = false;  // it has data, and the current file was read to its end since
    bool gone_ = false;
};

}  // namespace viewer
