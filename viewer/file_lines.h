// Viewer core: cutting a file into line pieces and finding where its last N lines start.
#pragma once

#include <apr_file_io.h>

#include <cstdint>

namespace viewer {

// A line piece holds at most this many bytes: what a 512-byte line buffer with its NUL takes.
inline constexpr apr_size_t MAX_PIECE = 511;
// The tail search steps backwards through the file in blocks of this size.
inline constexpr apr_off_t TAIL_BLOCK = 512;

// Hands out a file's text in the pieces a 512-byte line buffer would get one line at a time:
// up to and including the next '\n', or 511 bytes, or what is left before the current end of
// the file. The file is read in large blocks into a caller-provided buffer rather than one byte
// per system call. At the end of the file a later call reads again, so text appended since is seen.
class LineReader {
public:
    // `block` (more than MAX_PIECE bytes) must outlive the reader. Reading starts at the
    // file's current position.
    LineReader(apr_file_t* file, char* block, apr_size_t block_size);

    // Hands out the next piece in place: *piece points into the block and stays valid until the
    // next call; *length counts the bytes before the first NUL, which is all of the piece that a
    // line buffer would show. Returns APR_SUCCESS with a piece, or the read status (APR_EOF at
    // the end) with an empty piece.
    apr_status_t next(const char** piece, apr_size_t* length);

private:
    apr_file_t* file_;
    char* block_;
    apr_size_t capacity_;
    apr_size_t begin_ = 0;
    apr_size_t end_ = 0;
};

// Positions `file` at the start of its last `count` newline-terminated lines: just after the
// (count+1)-th '\n' from the end, or at 0 if there are not that many. The search starts
// (recorded_size mod 512) bytes before the file's current end and walks back block by block.
// Only a failure of that first seek is returned; a later failure leaves the file where it stands.
apr_status_t position_at_tail(apr_file_t* file, apr_off_t recorded_size, std::int32_t count);

}  // namespace viewer
