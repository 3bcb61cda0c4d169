// Viewer core: cutting a file into line pieces and finding where its last N lines start.
#include "file_lines.h"

#include <algorithm>
#include <cstring>

namespace viewer {

// begin_ and end_ start at zero, so the first call to next reads from the file.
LineReader::LineReader(apr_file_t* file, char* block, apr_size_t block_size)
    : file_(file), block_(block), capacity_(block_size) {}

void LineReader::restart(apr_file_t* file) {
    file_ = file;
    begin_ = 0;
    end_ = 0;
}

apr_status_t LineReader::next(const char** piece, apr_size_t* length) {
    for (;;) {
        const apr_size_t available = end_ - begin_;
        const char* start = block_ + begin_;
        // The search is limited to MAX_PIECE bytes, so a longer line is cut. For example, 600
        // bytes with no '\n' give a 511-byte piece, then the rest.
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', std::min(available, MAX_PIECE)));
        apr_size_t take = 0;
        if (newline != nullptr) {
            take = static_cast<apr_size_t>(newline - start) + 1;
        } else if (available >= MAX_PIECE) {
            take = MAX_PIECE;
        } else {
            // Not a whole piece buffered: move the remainder to the front and read more behind it.
            if (begin_ > 0) {
                // Moving the remainder to the front frees capacity_ - end_ bytes to read into.
                // Because the block exceeds MAX_PIECE, that room is never zero here.
                std::memmove(block_, start, available);
                begin_ = 0;
                end_ = available;
            }
            apr_size_t amount = capacity_ - end_;
            const apr_status_t status = apr_file_read(file_, block_ + end_, &amount);
            // New bytes send the loop back to look for a piece again.
            if (status == APR_SUCCESS && amount > 0) {
                end_ += amount;
                continue;
            }
            // With nothing buffered, the end of the file or the error is reported with an empty
            // piece, and no position changes.
            if (available == 0) {
                *piece = block_ + begin_;
                *length = 0;
                return status == APR_SUCCESS ? APR_EOF : status;
            }
            // The end of the file (for now) or a read error closes the piece; the next call
            // reads again and reports the error, if it persists.
            take = available;
        }
        // The remainder may have moved to the front of the block above.
        const char* first = block_ + begin_;
        // The length stops at the first NUL, but begin_ passes over the whole piece, so the hidden
        // bytes are skipped.
        const auto* nul = static_cast<const char*>(std::memchr(first, '\0', take));
        *piece = first;
        *length = nul == nullptr ? take : static_cast<apr_size_t>(nul - first);
        begin_ += take;
        return APR_SUCCESS;
    }
}

void PieceFilter::pass_over(const char* data, apr_size_t length) {
    const auto* newline = static_cast<const char*>(::memrchr(data, '\n', length));
    // After a '\n', only the bytes behind it belong to the current piece. The modulo accounts for
    // pieces closed by the 511-byte limit: 500 bytes in, plus 20 with no '\n', leaves 520 % 511 =
    // 9.
    const apr_size_t after = newline == nullptr ? in_piece_ + length : static_cast<apr_size_t>(data + length - newline - 1);
    in_piece_ = after % MAX_PIECE;
}

void PieceFilter::feed(const char* data, apr_size_t length, Emit emit, void* context) {
    while (length > 0) {
        if (dropping_) {
            // Skip to the end of the piece: its '\n', or its 511th byte.
            const apr_size_t room = MAX_PIECE - in_piece_;
            const apr_size_t window = std::min(room, length);
            const auto* newline = static_cast<const char*>(std::memchr(data, '\n', window));
            const apr_size_t skip = newline == nullptr ? window : static_cast<apr_size_t>(newline - data) + 1;
            // The piece being dropped ends at its '\n' or when its 511 bytes are used up;
            // otherwise dropping goes on in the next block.
            if (newline != nullptr || skip == room) {
                in_piece_ = 0;
                dropping_ = false;
            } else {
                in_piece_ += skip;
            }
            data += skip;
            length -= skip;
            continue;
        }
        const auto* nul = static_cast<const char*>(std::memchr(data, '\0', length));
        const apr_size_t clean = nul == nullptr ? length : static_cast<apr_size_t>(nul - data);
        if (clean > 0) {
            emit(context, data, clean);
            pass_over(data, clean);
        }
        if (nul == nullptr) {
            return;
        }
        dropping_ = true;
        // Data restarts at the NUL itself, so the dropping step counts it among the piece's bytes.
        data = nul;
        length -= clean;
    }
}

apr_status_t position_at_tail(apr_file_t* file, apr_off_t recorded_size, std::int32_t count) {
    // The seek turns position into an absolute offset. For a recorded size of 1300 with the file
    // still that long, 1300 % 512 = 276, giving position 1024; the first block is then those last
    // 276 bytes, and later blocks step back 512 at a time.
    apr_off_t position = -(recorded_size % TAIL_BLOCK);
    const apr_status_t first = apr_file_seek(file, APR_END, &position);
    if (first != APR_SUCCESS) {
        return first;
    }
    char block[TAIL_BLOCK];
    std::int64_t remaining = count;
    apr_size_t amount = sizeof block;
    apr_status_t status = apr_file_read(file, block, &amount);
    // An end of file at once is treated as an empty block, and the search moves back.
    if (status == APR_EOF) {
        amount = 0;
    } else if (status != APR_SUCCESS) {
        return APR_SUCCESS;
    }
    for (;;) {
        for (apr_size_t i = amount; i-- > 0;) {
            // The newline that makes remaining negative is the (count+1)-th from the end. With
            // count 2, the third '\n' from the end is found, and the file is positioned just after
            // it.
            if (block[i] == '\n' && --remaining < 0) {
                apr_off_t start = position + static_cast<apr_off_t>(i) + 1;
                apr_file_seek(file, APR_SET, &start);
                return APR_SUCCESS;
            }
        }
        // When no whole block lies before the one just scanned, the search ends at the start of
        // the file.
        if (position < TAIL_BLOCK) {
            apr_off_t start = 0;
            apr_file_seek(file, APR_SET, &start);
            return APR_SUCCESS;
        }
        position -= TAIL_BLOCK;
        apr_off_t target = position;
        if (apr_file_seek(file, APR_SET, &target) != APR_SUCCESS) {
            return APR_SUCCESS;
        }
        amount = sizeof block;
        // Any failed read, end of file included, stops the search with the file where the read
        // left it.
        if (apr_file_read(file, block, &amount) != APR_SUCCESS) {
            return APR_SUCCESS;
        }
    }
}

}  // namespace viewer
