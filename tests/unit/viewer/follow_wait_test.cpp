// GrowthWatch: wakes on appends and on a departed client, and sleeps otherwise.
#include "follow_wait.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fixture giving each test a one-line log file in a folder named after the process id, plus a
// connected UNIX stream socket pair. The tests pass sockets_[0] to wait as the server's end of a
// client connection and act as the client through sockets_[1].
class ViewerFollowWait : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder of its own: files that other programs create in the temporary folder would wake the watch.
        folder_ = fs::temp_directory_path() / ("viewer-wait-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        path_ = (folder_ / "followed.log").string();
        // The file exists before any watch is made; the third test shows add_file returns a
        // negative value for a path that does not exist.
        std::ofstream(path_) << "start\n";
        // The socket pair exists before the test body runs, because every test reads sockets_ and
        // TearDown closes both ends.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets_), 0);
    }
    void TearDown() override {
        ::close(sockets_[0]);
        // A test that closes the client end itself sets sockets_[1] to -1, so that end is not
        // closed a second time here.
        if (sockets_[1] >= 0) {
            ::close(sockets_[1]);
        }
        fs::remove_all(folder_);
    }
    fs::path folder_;
    std::string path_;
    int sockets_[2] = {-1, -1};
};

// The writer sleeps 100 ms first so that wait is already blocked when the append lands. Finishing
// in less than WATCHED_TIMEOUT_MS then shows the file event ended the wait.
TEST_F(ViewerFollowWait, AnAppendWakesTheWatchBeforeItsTimeout) {
    viewer::GrowthWatch watch(path_.c_str());
    // A result of zero or more means the path is watched, and watching() confirms it before the
    // timing is measured.
    ASSERT_GE(watch.add_file(-1, path_.c_str()), 0);
    ASSERT_TRUE(watch.watching());
    std::thread writer([this] {
        std::this_thread::sleep_for(100ms);
        std::ofstream(path_, std::ios::app) << "more\n";
    });
    const auto start = Clock::now();
    EXPECT_EQ(watch.wait(sockets_[0]), viewer::WaitResult::FILE_MAY_HAVE_GROWN);
    // Joined before the timing check, so the writer has finished whichever way wait returned.
    writer.join();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(viewer::WATCHED_TIMEOUT_MS))
        << "woken by the event, not by the timeout";
}

TEST_F(ViewerFollowWait, PendingClientDataDoesNotWakeButAHangUpDoes) {
    viewer::GrowthWatch watch(path_.c_str());
    ASSERT_GE(watch.add_file(-1, path_.c_str()), 0);
    // All 20 bytes of a request line are queued, which makes the server end readable while the
    // client is still connected.
    ASSERT_EQ(::write(sockets_[1], "GET /next HTTP/1.1\r\n", 20), 20);
    const auto start = Clock::now();
    // With nothing appended, the wait lasts until its timeout and still reports
    // FILE_MAY_HAVE_GROWN. The 50 ms slack allows for timer coarseness.
    EXPECT_EQ(watch.wait(sockets_[0]), viewer::WaitResult::FILE_MAY_HAVE_GROWN);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(viewer::WATCHED_TIMEOUT_MS - 50))
        << "a pipelined request must not end the wait early";

    ::close(sockets_[1]);
    // Marked as closed so that TearDown skips it.
    sockets_[1] = -1;
    EXPECT_EQ(watch.wait(sockets_[0]), viewer::WaitResult::CLIENT_GONE);
}

TEST_F(ViewerFollowWait, WithoutInotifyItPollsAtTheShortInterval) {
    // A path that does not exist yields no watch, so wait has only a timer to go by.
    viewer::GrowthWatch watch((path_ + ".missing").c_str());
    EXPECT_LT(watch.add_file(-1, (path_ + ".missing").c_str()), 0);
    EXPECT_FALSE(watch.watching());
    const auto start = Clock::now();
    // With -1 as the client socket there is no connection to check, only the interval.
    EXPECT_EQ(watch.wait(-1), viewer::WaitResult::FILE_MAY_HAVE_GROWN);
    // The 10 s bound only shows the fallback interval is short; its exact length is not asserted.
    EXPECT_LT(Clock::now() - start, 10s);
    ::shutdown(sockets_[1], SHUT_WR);
    EXPECT_EQ(watch.wait(sockets_[0]), viewer::WaitResult::CLIENT_GONE);
}

}  // namespace
