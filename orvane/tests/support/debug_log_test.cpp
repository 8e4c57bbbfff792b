/*
 * Checks how a log line is laid out, then follows the process-wide log through normal and quiet
 * use. The capture class points the standard error descriptor at a temporary file, so the bytes
 * written can be compared with the entries kept in memory. Quiet mode is switched on only after
 * the normal output has been checked, because the flag acts on the entries logged after it.
 */
#include "support/debug_log.hpp"
#include "support/log_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

using namespace std::chrono;
namespace dl = orvane::support::debug_log;

namespace {

// Captures what the process writes to standard error while it lives.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        std::snprintf(path_, sizeof path_, "%s/orvane-stderr-XXXXXX", std::filesystem::temp_directory_path().c_str());
        fd_ = ::mkstemp(path_);
        // The duplicate must be taken before the dup2 below, which replaces the descriptor it
        // copies.
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd_, STDERR_FILENO);
    }
    ~StderrCapture() { restore(); ::close(fd_); ::unlink(path_); }
    std::string take() {
        // Restoring first lets later test failures reach the real standard error. Output written
        // after this call is no longer captured.
        restore();
        std::string out;
        char buf[4096];
        ssize_t n;
        ::lseek(fd_, 0, SEEK_SET);
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

private:
    void restore() {
        // A second call does nothing, so the destructor may run after take().
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    char path_[4096];
    int fd_ = -1, saved_ = -1;
};

TEST(LogLine, FormatsTimeLevelTargetAndEscapesLineBreaks) {
    const auto t = orvane::support::time::Timestamp{sys_days{2025y / 3 / 1} + 9h + 5min + 3s + 200ms};
    EXPECT_EQ(orvane::support::log_line::format_line(t, orvane::support::LogLevel::Warning, "orvane", "[open_session] Falling back to Terminal"),
              "2025-03-01T09:05:03.200Z WARN orvane: [open_session] Falling back to Terminal");
    EXPECT_EQ(orvane::support::log_line::format_line(t, orvane::support::LogLevel::Debug, "x", "a\nb\rc\td\xC3\xA9"),
              "2025-03-01T09:05:03.200Z DEBUG x: a\\nb\\rc\td\xC3\xA9");
}

// The ring and the quiet flag are process-wide, so the whole life of the log is one test.
TEST(DebugLog, RingKeepsLast500AndQuietModeOnlySilencesOutput) {
    {
        StderrCapture cap;
        dl::debug_log(orvane::support::LogLevel::Error, "boom");
        dl::debug_log(orvane::support::LogLevel::Info, "two\nlines");
        const auto out = cap.take();
        EXPECT_NE(out.find(" ERROR orvane: boom\n"), std::string::npos) << out;
        EXPECT_NE(out.find(" INFO orvane: two\\nlines\n"), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
    }
    auto kept = dl::entries();
    // Only a lower bound, since the log is shared by the whole process.
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(kept.back().message, "two\nlines");  // the entry keeps the real line feed
    EXPECT_EQ(kept.back().level, orvane::support::LogLevel::Info);
    EXPECT_TRUE(kept.back().time.ends_with("+00:00"));

    dl::QUIET_MODE = true;
    StderrCapture cap;
    for (int i = 1; i <= 501; ++i) dl::debug_log(orvane::support::LogLevel::Warning, "entry " + std::to_string(i));
    EXPECT_EQ(cap.take(), "");
    kept = dl::entries();
    ASSERT_EQ(kept.size(), 500u);
    // 501 entries overfill the 500 places by one, which pushes out "entry 1" and everything logged
    // before it.
    EXPECT_EQ(kept.front().message, "entry 2");
    EXPECT_EQ(kept.back().message, "entry 501");
}

}  // namespace
