// mod_tessik through a real httpd: bounded pattern work, encoded files, whole files passed on in
// portions, and what the error log shows.
#include "follow_client.h"
#include "httpd_fixture.h"
#include "socket_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::Httpd;
using testsupport::HttpdOptions;
using Clock = std::chrono::steady_clock;

constexpr const char* BOUNDS_CONFIG = R"(
AddEncoding gzip .gz
<Directory "@DOCROOT@/logs">
  ViewEnable On
</Directory>
<Directory "@DOCROOT@/nommap">
  ViewEnable On
  EnableMMAP Off
</Directory>
<Directory "@DOCROOT@/configured">
  SetHandler view-tail
</Directory>
)";

// `count` lines of `a_count` a's and a b: nested repetition anchored at both ends almost matches them.
std::string near_matches(int count, int a_count) {
    std::string line(static_cast<std::size_t>(a_count), 'a');
    line += "b\n";
    std::string text;
    text.reserve(line.size() * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        text += line;
    }
    return text;
}

// What a whole-file view sends: the file cut as a 512-byte line buffer reads it (up to a newline or
// 511 bytes), each piece up to its first NUL.
std::string as_pieces(const std::string& content) {
    std::string out;
    std::size_t in_piece = 0;
    bool dropping = false;
    for (const char c : content) {
        if (c == '\0') {
            dropping = true;
        }
        if (!dropping) {
            out += c;
        }
        if (c == '\n' || ++in_piece == 511) {
            in_piece = 0;
            dropping = false;
        } else if (c == '\n') {
            in_piece = 0;
        }
    }
    return out;
}

// same shape as tests/integration/viewer/follow_rotation_test.cpp (ViewerRotation): each suite starts
// its own httpd with mod_tessik and the locations and files its cases need.
class ViewerBounds : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        HttpdOptions options;
        options.our_modules = {"mod_tessik"};
        options.log_level = "warn tessik:debug";
        options.config = BOUNDS_CONFIG;
        server_ = std::make_unique<Httpd>(options);
    }
    static void TearDownTestSuite() {
        for (const auto& line : server_->error_lines()) {
            ADD_FAILURE() << line;
        }
        server_.reset();
    }

    static testsupport::HttpResponse get(const std::string& target) {
        return testsupport::http_get(server_->port(), target);
    }

    // Error-log lines that hold both texts.
    static std::vector<std::string> log_lines(const std::string& text, const std::string& also) {
        std::vector<std::string> found;
        std::istringstream log(server_->error_log());
        for (std::string line; std::getline(log, line);) {
            if (line.find(text) != std::string::npos && line.find(also) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    static bool logged_within(const std::string& text, const std::string& also, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (log_lines(text, also).empty()) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    static std::unique_ptr<Httpd> server_;
};

std::unique_ptr<Httpd> ViewerBounds::server_;

struct CostlyCase {
    const char* file;
    const char* pattern;  // as sent in the query
    const char* shown;    // the pattern as the last line names it
};

// Each request would take minutes to hours with PCRE's default limits: the first kind spends far more
// than the per-line limit on one line, the second stays under it on every line and meets the budget.
TEST_F(ViewerBounds, NestedRepetitionOverNearMatchingLinesEndsWithinSeconds) {
    server_->write_doc("logs/near28.log", near_matches(2000, 28));
    server_->write_doc("logs/near15.log", near_matches(200000, 15));
    const CostlyCase cases[] = {
        {"near28.log", "%5E(a%2B)%2B%24", "^(a+)+$"},
        {"near28.log", "%5E(a%7Ca)*%24", "^(a|a)*$"},
        {"near28.log", "%5E(a%7Caa)%2B%24", "^(a|aa)+$"},
        {"near15.log", "%5E(a%2B)%2B%24", "^(a+)+$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.shown);
        const auto start = Clock::now();
        const auto response = get(std::string("/logs/") + c.file + "?view=0&pattern=" + c.pattern);
        EXPECT_LT(Clock::now() - start, 60s) << "a hang, not a bound";
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, std::string("Regular expression too costly, output stopped: \"") + c.shown + "\"\n");
        EXPECT_FALSE(log_lines("QNL03002", c.file).empty()) << "logged at info";
    }
}

TEST_F(ViewerBounds, TheCostlyLineFollowsTheLinesSentBefore) {
    // The long line's first 511-byte piece matches and is sent without a newline; its second piece
    // is the costly one.
    const std::string first_piece = "z" + std::string(510, 'a');
    server_->write_doc("logs/mixed.log", "z1\nab\n" + first_piece + near_matches(1, 28));
    const auto response = get("/logs/mixed.log?view=0&pattern=%5E(a%2B)%2B%24%7Cz");
    EXPECT_EQ(response.body,
              "z1\n" + first_piece + "\nRegular expression too costly, output stopped: \"^(a+)+$|z\"\n")
        << "the message starts a line of its own";
}

TEST_F(ViewerBounds, AClientThatHangsUpStopsTheWork) {
    server_->write_doc("logs/hangup.log", near_matches(200000, 15));
    testsupport::RawClient client(server_->port());
    client.send("GET /logs/hangup.log?view=0&pattern=%5E(a%2B)%2B%24 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::this_thread::sleep_for(200ms);
    client.abort();
    EXPECT_TRUE(logged_within("QNL03003", "hangup.log", 1500ms)) << server_->error_log();
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(log_lines("QNL03002", "hangup.log").empty()) << "the work went on until its budget was spent";
}

TEST_F(ViewerBounds, EncodedFilesAreServedUnchanged) {
    // Sized from the literal itself: it holds a NUL, so its length cannot come from strlen.
    static constexpr char GZIP_BYTES[] = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03line\nab\0cd\n\xff\xfe tail";
    const std::string gzip_bytes(GZIP_BYTES, sizeof GZIP_BYTES - 1);
    server_->write_doc("logs/old.log.gz", gzip_bytes);
    server_->write_doc("configured/old.log.gz", gzip_bytes);
    for (const char* target : {"/logs/old.log.gz?tail=1", "/logs/old.log.gz?view=0&pattern=line&stream=on",
                               "/logs/old.log.gz", "/configured/old.log.gz"}) {
        SCOPED_TRACE(target);
        const auto response = get(target);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.header("Content-Encoding"), "gzip");
        EXPECT_TRUE(response.body == gzip_bytes) << response.body.size() << " bytes";
    }
    EXPECT_FALSE(log_lines("QNL03001", "old.log.gz").empty());
}

TEST_F(ViewerBounds, WholeFileViewSendsEveryPortionAsThePiecesWould) {
    // Three mapped portions of 4 MB; NULs at the edges of portions and in a long line.
    std::string content;
    for (int i = 0; content.size() < 9 * 1024 * 1024; ++i) {
        content += "127.0.0.1 - - \"GET /item/" + std::to_string(i) + " HTTP/1.1\" 200 " + std::to_string(i % 977) + "\n";
    }
    content.insert(1000, std::string(3000, 'x'));
    for (const std::size_t at : {std::size_t{1500}, std::size_t{4u << 20}, (std::size_t{4u << 20}) - 1,
                                 std::size_t{8u << 20} + 3}) {
        content[at] = '\0';
    }
    server_->write_doc("logs/big.log", content);
    server_->write_doc("nommap/big.log", content);
    const std::string expected = as_pieces(content);
    ASSERT_LT(expected.size(), content.size());
    for (const char* target : {"/logs/big.log?view=0", "/nommap/big.log?view=0"}) {
        SCOPED_TRACE(target);
        const auto response = get(target);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.header("Content-Type"), "text/plain");
        EXPECT_TRUE(response.body == expected)
            << response.body.size() << " bytes instead of " << expected.size() << ", first difference at "
            << std::mismatch(response.body.begin(), response.body.end(), expected.begin(), expected.end()).first -
                   response.body.begin();
    }
    server_->write_doc("logs/clean.log", "one\ntwo\n");
    EXPECT_EQ(get("/logs/clean.log?view=0").body, "one\ntwo\n");
}

TEST_F(ViewerBounds, DebugLogShowsTheDecisionsAndFailuresCarryTheirNumbers) {
    server_->write_doc("logs/decide.log", "1\n2\n3\n");
    get("/logs/decide.log?tail=2&pattern=%5B0-9%5D");
    get("/logs/decide.log?view=0");
    const auto tail = log_lines("QNL03013", "decide.log");
    ASSERT_EQ(tail.size(), 2u) << server_->error_log();
    EXPECT_NE(tail[0].find("[tessik:debug]"), std::string::npos) << tail[0];
    EXPECT_NE(tail[0].find("last lines 2, pattern \"[0-9]\", not followed; read in line pieces"), std::string::npos)
        << tail[0];
    EXPECT_NE(tail[1].find("whole file, pattern none, not followed; read in portions passed on as they are"),
              std::string::npos)
        << tail[1];

    viewer_test::FollowClient follower(server_->port(), "/logs/decide.log?tail=1&stream=on");
    EXPECT_EQ(follower.body_until("3\n"), "3\n");
    follower.close();
    EXPECT_TRUE(logged_within("QNL03010", "decide.log", 5s)) << server_->error_log();
    const auto start = log_lines("QNL03006", "decide.log");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_NE(start[0].find("starts at offset 6"), std::string::npos) << start[0];

    EXPECT_EQ(get("/logs/absent.log?tail=1").status, 500);
    const auto missing = log_lines("QNL03012", "absent.log");
    ASSERT_EQ(missing.size(), 1u) << server_->error_log();
    EXPECT_NE(missing[0].find("[tessik:info]"), std::string::npos) << "a missing file is the client's doing";
    get("/logs/decide.log?pattern=a(b");
    EXPECT_EQ(log_lines("QNL03011", "a(b").size(), 1u);
}

}  // namespace
