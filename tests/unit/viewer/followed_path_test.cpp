// FollowedPath over real files: rotation by rename, by truncation and by removal, as the reader sees it.
#include "file_lines.h"
#include "followed_path.h"

#include <apr_file_io.h>
#include <apr_general.h>
#include <apr_pools.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using viewer::PathChange;

// Fixture with one APR pool per test and a log path in a folder named after the process id.
// start() opens the file and gives the same apr_file_t to both FollowedPath and LineReader, so a
// restart of the reader follows whatever handle the path now holds.
class ViewerFollowedPath : public ::testing::Test {
protected:
    // apr_initialize runs once for the suite, before any pool is created in SetUp.
    static void SetUpTestSuite() { apr_initialize(); }
    void SetUp() override {
        apr_pool_create(&pool_, nullptr);
        folder_ = fs::temp_directory_path() / ("viewer-rotate-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        path_ = (folder_ / "app.log").string();
    }
    void TearDown() override {
        // The follower is released before the pool it was built with, and in which its file was
        // opened, is destroyed.
        followed_.reset();
        apr_pool_destroy(pool_);
        fs::remove_all(folder_);
    }

    // Each call opens, appends and closes, like a writer that reopens the path for every write.
    // After a rename, the next append therefore creates a new file at the path.
    void append(const std::string& text) { std::ofstream(path_, std::ios::binary | std::ios::app) << text; }

    void start() {
        apr_file_t* file = nullptr;
        // start() is called only after the first append, because opening for read needs the file
        // to exist.
        ASSERT_EQ(apr_file_open(&file, path_.c_str(), APR_FOPEN_READ, APR_OS_DEFAULT, pool_), APR_SUCCESS);
        followed_ = std::make_unique<viewer::FollowedPath>(path_.c_str(), file, pool_);
        // The reader fills block_, a 4096-byte buffer owned by the fixture, so block_ must outlive
        // reader_.
        reader_ = std::make_unique<viewer::LineReader>(file, block_, sizeof block_);
    }

    // Reads what there is, as the follow loop does, until the path asks for a wait; returns the text
    // and records every change.
    std::string catch_up() {
        std::string text;
        // Reads until the reader has nothing more, then asks the path what changed. NONE ends the
        // round, which is the point where the follow loop would wait. Any other change is recorded
        // and reading goes on, so one call can cross several changes.
        for (;;) {
            const char* piece = nullptr;
            apr_size_t length = 0;
            if (reader_->next(&piece, &length) == APR_SUCCESS) {
                text.append(piece, length);
                continue;
            }
            const PathChange change = followed_->check();
            if (change == PathChange::NONE) {
                return text;
            }
            changes_.push_back(change);
            // Only these two changes give a new or rewound handle. After DRAIN or GONE the current
            // handle still holds unread bytes, so the reader keeps its place.
            if (change == PathChange::NEW_FILE || change == PathChange::TRUNCATED) {
                reader_->restart(followed_->file());
            }
        }
    }

    apr_pool_t* pool_ = nullptr;
    fs::path folder_;
    std::string path_;
    char block_[4096];
    std::unique_ptr<viewer::FollowedPath> followed_;
    std::unique_ptr<viewer::LineReader> reader_;
    std::vector<PathChange> changes_;
};

// Trace: "2\n" goes into the file now named app.log.1, which the open handle still reads. check
// reports DRAIN, the reader gets "2\n", then NEW_FILE moves to the new app.log and its "3\n".
TEST_F(ViewerFollowedPath, RenamedAwayTheOldFileIsReadToItsEndThenTheNewOneFromItsStart) {
    append("1\n");
    start();
    EXPECT_EQ(catch_up(), "1\n");
    append("2\n");  // not read before the rotation
    fs::rename(path_, path_ + ".1");
    append("3\n");
    EXPECT_EQ(catch_up(), "2\n3\n");
    EXPECT_EQ(changes_, (std::vector{PathChange::DRAIN, PathChange::NEW_FILE}));
    append("4\n");
    EXPECT_EQ(catch_up(), "4\n");
}

TEST_F(ViewerFollowedPath, AnEmptyNewFileWaitsWhileTheOldOneIsStillWritten) {
    append("1\n");
    start();
    EXPECT_EQ(catch_up(), "1\n");
    // Opened before the rename, so later writes through held go to the renamed file.
    std::ofstream held(path_, std::ios::binary | std::ios::app);  // a writer that keeps its file open
    fs::rename(path_, path_ + ".1");
    std::ofstream(path_).close();
    // The new file at the path is empty, so the old file is still the one followed and no change
    // is reported.
    EXPECT_EQ(catch_up(), "");
    held << "2\n" << std::flush;
    EXPECT_EQ(catch_up(), "2\n");
    EXPECT_TRUE(changes_.empty());
    // append opens the path, so this line goes to the new file, while held still writes to the old
    // one.
    append("3\n");  // the writer reopened: now the new file has data
    held << "late\n" << std::flush;
    // The late line in the old file comes out first, then the new file's line. This shows the old
    // file is drained before the switch.
    EXPECT_EQ(catch_up(), "late\n3\n");
}

TEST_F(ViewerFollowedPath, ATruncatedFileIsReadAgainFromItsStart) {
    append("a long first line\nanother long line\n");
    start();
    catch_up();
    // Rewritten with 4 bytes, which is less than the 36 already read, so the read position lies
    // past the end of the file.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << "new\n";
    EXPECT_EQ(catch_up(), "new\n");
    EXPECT_EQ(changes_, std::vector{PathChange::TRUNCATED});
}

TEST_F(ViewerFollowedPath, ARemovedPathIsWaitedForAndFollowedWhenItComesBack) {
    append("1\n");
    start();
    catch_up();
    append("2\n");
    fs::remove(path_);
    // The open handle still reaches the data of the removed file.
    EXPECT_EQ(catch_up(), "2\n") << "what was written before the removal is still read";
    // While the path is missing the round ends with nothing read, which is the point where the
    // loop would wait.
    EXPECT_EQ(catch_up(), "");
    append("3\n");
    EXPECT_EQ(catch_up(), "3\n");
    // GONE when the path disappeared, then DRAIN and NEW_FILE once a file is back at the path.
    EXPECT_EQ(changes_, (std::vector{PathChange::GONE, PathChange::DRAIN, PathChange::NEW_FILE}));
}

// The second rotation happens while the follower is on the file from the first. Its unread "3\n",
// now in app.log.1, must come before "4\n" from the newest file.
TEST_F(ViewerFollowedPath, TwoRotationsInARowLoseNothingOfTheFilesSeen) {
    append("1\n");
    start();
    catch_up();
    fs::rename(path_, path_ + ".1");
    append("2\n");
    EXPECT_EQ(catch_up(), "2\n");
    append("3\n");
    fs::rename(path_ + ".1", path_ + ".2");
    fs::rename(path_, path_ + ".1");
    append("4\n");
    EXPECT_EQ(catch_up(), "3\n4\n");
    EXPECT_EQ(std::count(changes_.begin(), changes_.end(), PathChange::NEW_FILE), 2);
}

}  // namespace
