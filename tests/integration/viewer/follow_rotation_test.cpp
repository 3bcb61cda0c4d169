// mod_tessik's follow mode across log rotation, through a real httpd: every line written to the path
// reaches the client exactly once and in order.
#include "follow_client.h"
#include "httpd_fixture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Httpd;
using testsupport::HttpdOptions;
using viewer_test::FollowClient;

// "line 00001 ...\n" for first..last, each `width` bytes long with its newline.
std::string lines(int first, int last, std::size_t width = 16) {
    std::string text;
    char number[16];
    for (int i = first; i <= last; ++i) {
        std::snprintf(number, sizeof number, "line %05d", i);
        std::string line(number);
        line.resize(width - 1, '.');
        text += line + "\n";
    }
    return text;
}

class ViewerRotation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        HttpdOptions options;
        options.our_modules = {"mod_tessik"};
        options.log_level = "warn tessik:debug";
        options.config = "<Directory \"@DOCROOT@/logs\">\n  ViewEnable On\n</Directory>\n";
        server_ = std::make_unique<Httpd>(options);
    }
    static void TearDownTestSuite() {
        for (const auto& line : server_->error_lines()) {
            ADD_FAILURE() << line;
        }
        server_.reset();
    }

    void SetUp() override {
        name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        path_ = server_->write_doc("logs/" + name_ + ".log", "");
    }

    // Appends as a logger that opens the path for each write.
    void append(const std::string& text) const { std::ofstream(path_, std::ios::binary | std::ios::app) << text; }
    // logrotate's `create`: older generations move up, the log becomes .1, and a new empty log is made.
    void rotate() const {
        if (fs::exists(path_ + ".1")) {
            fs::rename(path_ + ".1", path_ + ".2");
        }
        fs::rename(path_, path_ + ".1");
        std::ofstream(path_).close();
        fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
                                   fs::perms::group_read);
    }
    std::unique_ptr<FollowClient> follow() const {
        return std::make_unique<FollowClient>(server_->port(), "/logs/" + name_ + ".log?view=0&stream=on");
    }
    // The number of error-log lines that carry `text` and name this test's file.
    int logged(const std::string& text) const {
        int count = 0;
        std::istringstream log(server_->error_log());
        for (std::string line; std::getline(log, line);) {
            count += line.find(text) != std::string::npos && line.find(name_ + ".log") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    static std::unique_ptr<Httpd> server_;
    std::string name_;
    std::string path_;
};

std::unique_ptr<Httpd> ViewerRotation::server_;

TEST_F(ViewerRotation, RenameAndCreate) {
    append(lines(1, 5));
    auto client = follow();
    ASSERT_EQ(client->body_until(lines(5, 5)), lines(1, 5));
    append(lines(6, 10));  // written just before the rotation: read from the renamed file
    rotate();
    append(lines(11, 15));
    EXPECT_EQ(client->body_until(lines(15, 15)), lines(1, 15));
    append(lines(16, 20));
    EXPECT_EQ(client->body_until(lines(20, 20)), lines(1, 20));
    EXPECT_EQ(client->body_after(300ms), lines(1, 20));
    EXPECT_EQ(logged("QNL03007"), 1) << server_->error_log();
}

TEST_F(ViewerRotation, CopyTruncate) {
    append(lines(1, 50));
    auto client = follow();
    ASSERT_EQ(client->body_until(lines(50, 50)), lines(1, 50));
    fs::copy_file(path_, path_ + ".1");
    std::ofstream(path_, std::ios::binary | std::ios::trunc).close();
    append(lines(51, 53));
    EXPECT_EQ(client->body_until(lines(53, 53)), lines(1, 53));
    append(lines(54, 60));
    EXPECT_EQ(client->body_until(lines(60, 60)), lines(1, 60));
    EXPECT_EQ(logged("QNL03008"), 1) << server_->error_log();
}

TEST_F(ViewerRotation, RemoveThenRecreateAfterAPause) {
    append(lines(1, 5));
    auto client = follow();
    ASSERT_EQ(client->body_until(lines(5, 5)), lines(1, 5));
    append(lines(6, 7));
    fs::remove(path_);
    EXPECT_EQ(client->body_until(lines(7, 7)), lines(1, 7));
    std::this_thread::sleep_for(1500ms);  // longer than the watch's timeout
    EXPECT_EQ(client->body(), lines(1, 7));
    append(lines(8, 12));
    EXPECT_EQ(client->body_until(lines(12, 12)), lines(1, 12));
    append(lines(13, 14));
    EXPECT_EQ(client->body_until(lines(14, 14)), lines(1, 14));
    EXPECT_EQ(logged("QNL03009"), 1) << server_->error_log();
    EXPECT_EQ(logged("QNL03007"), 1) << server_->error_log();
}

// same shape as tests/integration/viewer/follow_rotation_test.cpp (CopyTruncate): each rotation test is
// a script of appends, one rotation of its own kind and the lines the follower must show, read in order.
TEST_F(ViewerRotation, TwoRotationsInQuickSuccession) {
    append(lines(1, 5));
    auto client = follow();
    ASSERT_EQ(client->body_until(lines(5, 5)), lines(1, 5));
    rotate();
    append(lines(6, 10));
    ASSERT_EQ(client->body_until(lines(6, 6)).substr(0, lines(1, 6).size()), lines(1, 6));
    // The second rotation comes while the first new file may not have been read to its end.
    append(lines(11, 15));
    rotate();
    append(lines(16, 20));
    EXPECT_EQ(client->body_until(lines(20, 20)), lines(1, 20));
    append(lines(21, 22));
    EXPECT_EQ(client->body_until(lines(22, 22)), lines(1, 22));
    EXPECT_EQ(logged("QNL03007"), 2) << server_->error_log();
}

TEST_F(ViewerRotation, RotationWhileTheClientIsSlowToRead) {
    auto client = follow();
    ASSERT_NE(client->head().find("200 OK"), std::string::npos) << client->head();
    const int small = 64 * 1024;
    ::setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Megabytes that the client does not read for now: the server's writes block.
    const int before = 80000;
    append(lines(1, before, 100));
    std::this_thread::sleep_for(500ms);
    append(lines(before + 1, before + 10, 100));
    rotate();
    append(lines(before + 11, before + 20, 100));
    // Compared without printing megabytes on a failure.
    const std::string all = lines(1, before + 20, 100);
    const std::string got = client->body_until(lines(before + 20, before + 20, 100), 60s);
    EXPECT_TRUE(got == all) << got.size() << " bytes instead of " << all.size() << ", first difference at "
                            << std::mismatch(got.begin(), got.end(), all.begin(), all.end()).first - got.begin();
    append(lines(before + 21, before + 22, 100));
    EXPECT_TRUE(client->body_until(lines(before + 22, before + 22, 100)) == lines(1, before + 22, 100));
    EXPECT_EQ(logged("QNL03007"), 1) << server_->error_log();
}

}  // namespace
