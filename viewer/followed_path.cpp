// Viewer core: following a path across log rotation.
#include "followed_path.h"

#include <apr_portable.h>

#include <sys/stat.h>

namespace viewer {
namespace {

// Gives the operating system descriptor under an APR file, which is what fstat and the watch take.
int descriptor(apr_file_t* file) {
    apr_os_file_t fd = -1;
    apr_os_file_get(&fd, file);
    return fd;
}

}  // namespace

// The file given here has no pool of its own, so close() shuts it with apr_file_close. If fstat
// fails, its device and inode stay 0, and check() then treats any file found at the path as a
// different one.
FollowedPath::FollowedPath(const char* path, apr_file_t* file, apr_pool_t* pool)
    : path_(path), pool_(pool), watch_(path) {
    current_.file = file;
    current_.watch = watch_.add_file(descriptor(file), path);
    struct stat info {};
    if (::fstat(descriptor(file), &info) == 0) {
        current_.device = info.st_dev;
        current_.inode = info.st_ino;
    }
}

FollowedPath::~FollowedPath() {
    close(next_);
    close(current_);
}

// A file from open_path lives in its own sub-pool, so destroying that pool closes it. Resetting to
// Opened{} sets the watch to -1 and the file to null, so closing the same slot twice does nothing
// more.
void FollowedPath::close(Opened& opened) {
    watch_.remove_file(opened.watch);
    if (opened.pool != nullptr) {
        apr_pool_destroy(opened.pool);
    } else if (opened.file != nullptr) {
        apr_file_close(opened.file);
    }
    opened = Opened{};
}

// On failure the new pool is destroyed at once, so a failed open leaves nothing behind. The watch
// stays -1 for the caller to add.
bool FollowedPath::open_path(Opened& opened) {
    apr_pool_t* pool = nullptr;
    if (apr_pool_create(&pool, pool_) != APR_SUCCESS) {
        return false;
    }
    apr_file_t* file = nullptr;
    struct stat info {};
    if (apr_file_open(&file, path_, APR_FOPEN_READ, APR_OS_DEFAULT, pool) != APR_SUCCESS ||
        ::fstat(descriptor(file), &info) != 0) {
        apr_pool_destroy(pool);
        return false;
    }
    opened = Opened{file, pool, info.st_dev, info.st_ino, -1};
    return true;
}

// Truncation is checked first, then a pending switch, then the path. For example, with the read
// position at 500 and the size now 120, the file is rewound to 0 and TRUNCATED is returned.
PathChange FollowedPath::check() {
    const int fd = descriptor(current_.file);
    struct stat info {};
    apr_off_t position = 0;
    if (::fstat(fd, &info) == 0 && apr_file_seek(current_.file, APR_CUR, &position) == APR_SUCCESS &&
        info.st_size < position) {
        position = 0;
        apr_file_seek(current_.file, APR_SET, &position);
        return PathChange::TRUNCATED;
    }
    // next_ready_ is set only when DRAIN is returned. The caller reads the old file to its end and
    // calls again, and that second call makes the switch.
    if (next_ready_) {
        // The current file has been read to its end since the new one was found.
        next_ready_ = false;
        close(current_);
        current_ = next_;
        next_ = Opened{};
        return PathChange::NEW_FILE;
    }

    struct stat at_path {};
    // Only the first failed look reports GONE; later ones return NONE until a file is at the path
    // again.
    if (::stat(path_, &at_path) != 0) {
        close(next_);
        if (gone_) {
            return PathChange::NONE;
        }
        gone_ = true;
        return PathChange::GONE;
    }
    gone_ = false;
    const auto is = [&at_path](const Opened& opened) {
        return opened.file != nullptr && opened.device == at_path.st_dev && opened.inode == at_path.st_ino;
    };
    // The path still names the open file, so nothing was rotated; any candidate found earlier,
    // such as one renamed back, is dropped.
    if (is(current_)) {
        close(next_);
        return PathChange::NONE;
    }
    if (!is(next_)) {
        Opened found;
        if (!open_path(found)) {
            return PathChange::NONE;
        }
        if (found.device == current_.device && found.inode == current_.inode) {
            // Renamed back between the two looks.
            close(found);
            return PathChange::NONE;
        }
        close(next_);
        next_ = found;
        // Watched before its size is looked at, so a write in between is not missed.
        next_.watch = watch_.add_file(descriptor(next_.file), path_);
    }
    struct stat next_info {};
    // next_ is kept, so the next call looks again at the same candidate's size without reopening
    // it.
    if (::fstat(descriptor(next_.file), &next_info) != 0 || next_info.st_size == 0) {
        // An empty new file: its writer may still be writing to the old one.
        return PathChange::NONE;
    }
    next_ready_ = true;
    return PathChange::DRAIN;
}

}  // namespace viewer
