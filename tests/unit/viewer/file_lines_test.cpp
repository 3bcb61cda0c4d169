// Piece cutting and tail positioning over real APR files.
#include "apr_pool_test.h"
#include "file_lines.h"

#include <apr_file_io.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class FileTest : public unit_test::AprPoolTest {
protected:
    void SetUp() override {
        AprPoolTest::SetUp();
        path_ = (fs::temp_directory_path() / ("viewer-unit-" + std::to_string(::getpid()) + ".txt")).string();
    }
    void TearDown() override {
        AprPoolTest::TearDown();
        fs::remove(path_);
    }

    void write(const std::string& content, bool append = false) {
        std::ofstream out(path_, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
        out << content;
    }

    apr_file_t* open() {
        apr_file_t* file = nullptr;
        EXPECT_EQ(apr_file_open(&file, path_.c_str(), APR_FOPEN_READ, APR_OS_DEFAULT, pool_), APR_SUCCESS);
        return file;
    }

    std::string path_;
};

// What a client would get per piece: the bytes before the first NUL.
struct Piece {
    std::string text;
    bool operator==(const Piece&) const = default;
};

void PrintTo(const Piece& piece, std::ostream* out) { *out << '"' << piece.text << '"' << " (" << piece.text.size() << ")"; }

// The pieces a 512-byte buffer gets from one-byte-at-a-time line reading of an unbuffered file:
// the behaviour LineReader must reproduce without its cost.
std::vector<Piece> reference_pieces(apr_file_t* file) {
    std::vector<Piece> pieces;
    char line[viewer::MAX_PIECE + 1];
    while (apr_file_gets(line, sizeof line, file) == APR_SUCCESS) {
        pieces.push_back({line});
    }
    return pieces;
}

std::vector<Piece> reader_pieces(apr_file_t* file, apr_size_t block_size, apr_status_t* last = nullptr) {
    std::vector<Piece> pieces;
    std::vector<char> block(block_size);
    viewer::LineReader reader(file, block.data(), block.size());
    const char* piece = nullptr;
    apr_size_t length = 0;
    apr_status_t status;
    while ((status = reader.next(&piece, &length)) == APR_SUCCESS) {
        pieces.push_back({std::string(piece, length)});
    }
    EXPECT_EQ(length, 0u);
    if (last != nullptr) {
        *last = status;
    }
    return pieces;
}

// The next piece as text, or "<status N>" when there is none.
std::string next_piece(viewer::LineReader& reader) {
    const char* piece = nullptr;
    apr_size_t length = 0;
    const apr_status_t status = reader.next(&piece, &length);
    return status == APR_SUCCESS ? std::string(piece, length) : "<status " + std::to_string(status) + ">";
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

using ViewerPieces = FileTest;

TEST_F(ViewerPieces, MatchOneByteLineReadingForEveryBlockSize) {
    const std::vector<std::string> contents = {
        "",
        "one\ntwo\nthree\n",
        "no newline at the end",
        "\n\n\n",
        "crlf\r\nlines\r\n",
        repeat('a', 510) + "\n" + repeat('b', 511) + "\n" + repeat('c', 512) + "\n",
        repeat('x', 600) + "\nshort\n" + repeat('y', 1022) + "\n" + repeat('z', 1023),
        std::string("ab\0cd\nxy\n", 9) + std::string("\0lead\n", 6) + repeat('n', 520) + std::string("\0", 1),
        repeat('q', 511) + "\n" + repeat('r', 5000),
    };
    for (std::size_t i = 0; i < contents.size(); ++i) {
        write(contents[i]);
        const auto expected = reference_pieces(open());
        for (const apr_size_t block_size : {apr_size_t{512}, apr_size_t{513}, apr_size_t{700}, apr_size_t{1023},
                                            apr_size_t{4096}, apr_size_t{65536}}) {
            SCOPED_TRACE("content " + std::to_string(i) + ", block " + std::to_string(block_size));
            apr_status_t last = APR_SUCCESS;
            EXPECT_EQ(reader_pieces(open(), block_size, &last), expected);
            EXPECT_TRUE(APR_STATUS_IS_EOF(last));
        }
    }
}

TEST_F(ViewerPieces, TextAppendedAfterTheEndIsReadOnTheNextCall) {
    write("first\npart");
    apr_file_t* file = open();
    std::vector<char> block(4096);
    viewer::LineReader reader(file, block.data(), block.size());
    EXPECT_EQ(next_piece(reader), "first\n");
    EXPECT_EQ(next_piece(reader), "part") << "an unterminated end is handed out as it stands";
    const char* piece = nullptr;
    apr_size_t length = 1;
    EXPECT_TRUE(APR_STATUS_IS_EOF(reader.next(&piece, &length)));
    EXPECT_EQ(length, 0u);

    write("ial\nnext\n", true);
    EXPECT_EQ(next_piece(reader), "ial\n");
    EXPECT_EQ(next_piece(reader), "next\n");
    EXPECT_TRUE(APR_STATUS_IS_EOF(reader.next(&piece, &length)));
}

// Offset of the last `count` newline-terminated lines, by the plain definition.
apr_off_t expected_tail_offset(const std::string& content, std::int32_t count) {
    std::int64_t seen = 0;
    for (std::size_t i = content.size(); i-- > 0;) {
        if (content[i] == '\n' && ++seen == static_cast<std::int64_t>(count) + 1) {
            return static_cast<apr_off_t>(i + 1);
        }
    }
    return 0;
}

// Files whose sizes and newlines sit on and around the 512-byte block boundaries.
std::vector<std::string> boundary_files() {
    std::vector<std::string> files = {"", "\n", "x", "a\nb\nc\n", "a\nb\nc"};
    for (const std::size_t size : {511u, 512u, 513u, 1023u, 1024u, 1025u, 1536u, 2049u}) {
        // Lines of 10 bytes: newlines fall on different offsets for each size.
        std::string text;
        while (text.size() < size) {
            text += text.size() % 10 == 9 ? '\n' : 'a';
        }
        files.push_back(text);
        // The same size with a single newline exactly at the first byte of the last full block,
        // and at the last byte of the block before it.
        for (const std::size_t at : {size / 512 * 512, size / 512 * 512 - 1}) {
            std::string sparse(size, 's');
            if (at < size) {
                sparse[at] = '\n';
            }
            files.push_back(sparse);
        }
    }
    // Newlines as the first byte of blocks 1 and 2, the last byte of block 0, and a final newline.
    std::string blocks(1600, 'b');
    blocks[511] = '\n';
    blocks[512] = '\n';
    blocks[1024] = '\n';
    blocks.back() = '\n';
    files.push_back(blocks);
    // Long lines: whole blocks without a newline between the ones that count.
    files.push_back("head\n" + std::string(3000, 'L') + "\nmid\n" + std::string(700, 'M') + "\nend\n");
    return files;
}

using ViewerTail = FileTest;

TEST_F(ViewerTail, PositionsAtTheLastNLinesAroundBlockBoundaries) {
    const auto files = boundary_files();
    for (std::size_t i = 0; i < files.size(); ++i) {
        write(files[i]);
        for (const std::int32_t count : {0, 1, 2, 3, 5, 100, INT32_MAX}) {
            SCOPED_TRACE("file " + std::to_string(i) + " of " + std::to_string(files[i].size()) +
                         " bytes, count " + std::to_string(count));
            apr_file_t* file = open();
            ASSERT_EQ(viewer::position_at_tail(file, static_cast<apr_off_t>(files[i].size()), count), APR_SUCCESS);
            apr_off_t where = 0;
            ASSERT_EQ(apr_file_seek(file, APR_CUR, &where), APR_SUCCESS);
            EXPECT_EQ(where, expected_tail_offset(files[i], count));
        }
    }
}

TEST_F(ViewerTail, NewlineFirstInItsBlockContinuesIntoTheBlockBefore) {
    // 1024 bytes: line "A" fills block 0 up to a newline at 511, block 1 starts with a newline
    // (an empty line) and holds one more line ending at 1023.
    std::string text = std::string(511, 'A') + "\n" + "\n" + std::string(510, 'B') + "\n";
    ASSERT_EQ(text.size(), 1024u);
    write(text);
    apr_file_t* file = open();
    ASSERT_EQ(viewer::position_at_tail(file, 1024, 2), APR_SUCCESS);
    std::vector<char> block(4096);
    viewer::LineReader reader(file, block.data(), block.size());
    EXPECT_EQ(next_piece(reader), "\n");
    EXPECT_EQ(next_piece(reader), std::string(510, 'B') + "\n");
}

TEST_F(ViewerTail, StartsFromTheCurrentEndWithTheRecordedStep) {
    // The step back comes from the recorded size; the seek is applied to the file as it is now.
    write("one\ntwo\nthree\n");
    apr_file_t* file = open();
    write("four\n", true);
    ASSERT_EQ(viewer::position_at_tail(file, 14, 1), APR_SUCCESS);
    apr_off_t where = 0;
    apr_file_seek(file, APR_CUR, &where);
    EXPECT_EQ(where, 14) << "the last line of the file as it is now";
}

TEST_F(ViewerTail, FirstSeekFailsWhenTheFileShrankBelowTheStep) {
    write("short\n");
    apr_file_t* file = open();
    EXPECT_NE(viewer::position_at_tail(file, 500, 1), APR_SUCCESS);
}


// A whole-file view without a pattern sends the pieces one after the other: PieceFilter must give the
// same bytes from blocks of any size, with NULs anywhere, in long lines and at block edges.
TEST_F(FileTest, PieceFilterSendsWhatThePiecesWouldShow) {
    std::string content;
    unsigned seed = 7;
    const auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7fff; };
    for (int i = 0; i < 4000; ++i) {
        const unsigned kind = next() % 100;
        content += kind < 3 ? '\0' : kind < 10 ? '\n' : static_cast<char>('a' + next() % 26);
        if (next() % 500 == 0) {
            content += std::string(700 + next() % 900, 'L');  // a line cut into several pieces
        }
    }
    write(content);
    std::string expected;
    for (const auto& piece : reference_pieces(open())) {
        expected += piece.text;
    }
    ASSERT_NE(expected.size(), content.size()) << "the content holds NULs that are dropped";
    for (const apr_size_t block : {apr_size_t{1}, apr_size_t{7}, apr_size_t{510}, apr_size_t{511}, apr_size_t{4096},
                                   content.size()}) {
        SCOPED_TRACE(block);
        viewer::PieceFilter filter;
        std::string sent;
        for (apr_size_t at = 0; at < content.size(); at += block) {
            filter.feed(content.data() + at, std::min(block, content.size() - at),
                        [](void* out, const char* data, apr_size_t length) {
                            static_cast<std::string*>(out)->append(data, length);
                        },
                        &sent);
        }
        EXPECT_EQ(sent, expected);
    }
}

}  // namespace
