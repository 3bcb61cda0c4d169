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

    // Goes on with another file (or the same one after a seek), from its current position, with
    // nothing buffered: for a followed file that was rotated or truncated.
    void restart(apr_file_t* file);

private:
    apr_file_t* file_;
    char* block_;
    apr_size_t capacity_;
    apr_size_t begin_ = 0;
    apr_size_t end_ = 0;
};

// The bytes a whole-file view sends when no pattern tests the pieces: the file as it is, less what
// follows a NUL byte up to the end of its piece (a line buffer shows a piece only up to its first
// NUL). Fed the file in blocks of any size, it hands out the stretches to send; a block without a NUL
// comes out whole, found with one scan, so it can be passed on as it is.
class PieceFilter {
public:
    // Calls `emit(context, data, length)` for each stretch of `data` to send, in order.
    using Emit = void (*)(void* context, const char* data, apr_size_t length);
    void feed(const char* data, apr_size_t length, Emit emit, void* context);

private:
    // Moves the piece state over `length` bytes that hold no NUL.
    void pass_over(const char* data, apr_size_t length);

    apr_size_t in_piece_ = 0;  // bytes of the current piece seen so far (always below MAX_PIECE)
    bool dropping_ = false;    // the current piece had a NUL: the rest of it is not sent
};

// Positions `file` at the start of its last `count` newline-terminated lines: just after the
// (count+1)-th '\n' from the end, or at 0 if there are not that many. The search starts
// (recorded_size mod 512) bytes before the file's current end and walks back block by block.
// Only a failure of that first seek is returned; a later failure leaves the file where it stands.
apr_status_t position_at_tail(apr_file_t* file, apr_off_t recorded_size, std::int32_t count);

}  // namespace viewer
