// Viewer core: cutting a file into line pieces and finding where its last N lines start.
#include "file_lines.h"

#include <algorithm>
#include <cstring>

namespace viewer {

LineReader::LineReader(apr_file_t* file, char* block, apr_size_t block_size)
    : file_(file), block_(block), capacity_(block_size) {}

apr_status_t LineReader::next(const char** piece, apr_size_t* length) {
    for (;;) {
        const apr_size_t available = end_ - begin_;
        const char* start = block_ + begin_;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', std::min(available, MAX_PIECE)));
        apr_size_t take = 0;
        if (newline != nullptr) {
            take = static_cast<apr_size_t>(newline - start) + 1;
        } else if (available >= MAX_PIECE) {
            take = MAX_PIECE;
        } else {
            // Not a whole piece buffered: move the remainder to the front and read more behind it.
            if (begin_ > 0) {
                std::memmove(block_, start, available);
                begin_ = 0;
                end_ = available;
            }
            apr_size_t amount = capacity_ - end_;
            const apr_status_t status = apr_file_read(file_, block_ + end_, &amount);
            if (status == APR_SUCCESS && amount > 0) {
                end_ += amount;
                continue;
            }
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
        const auto* nul = static_cast<const char*>(std::memchr(first, '\0', take));
        *piece = first;
        *length = nul == nullptr ? take : static_cast<apr_size_t>(nul - first);
        begin_ += take;
        return APR_SUCCESS;
    }
}

apr_status_t position_at_tail(apr_file_t* file, apr_off_t recorded_size, std::int32_t count) {
    apr_off_t position = -(recorded_size % TAIL_BLOCK);
    const apr_status_t first = apr_file_seek(file, APR_END, &position);
    if (first != APR_SUCCESS) {
        return first;
    }
    char block[TAIL_BLOCK];
    std::int64_t remaining = count;
    apr_size_t amount = sizeof block;
    apr_status_t status = apr_file_read(file, block, &amount);
    if (status == APR_EOF) {
        amount = 0;
    } else if (status != APR_SUCCESS) {
        return APR_SUCCESS;
    }
    for (;;) {
        for (apr_size_t i = amount; i-- > 0;) {
            if (block[i] == '\n' && --remaining < 0) {
                apr_off_t start = position + static_cast<apr_off_t>(i) + 1;
                apr_file_seek(file, APR_SET, &start);
                return APR_SUCCESS;
            }
        }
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
        if (apr_file_read(file, block, &amount) != APR_SUCCESS) {
            return APR_SUCCESS;
        }
    }
}

}  // namespace viewer
