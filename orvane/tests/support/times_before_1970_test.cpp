// A time before 1970 is a time like any other: every reader that writes a file's time, or a time
// in milliseconds, as RFC 3339 text writes it, rounding down to the millisecond as after 1970.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cursor/transcripts.hpp"
#include "history/search.hpp"
#include "opencode/connection.hpp"
#include "pi/transcript.hpp"
#include "pi/tree.hpp"
#include "support/time.hpp"
#include "testing/fixture.hpp"

namespace times_before_1970 {
namespace {

namespace fs = std::filesystem;
namespace time_ = orvane::support::time;

struct FileTime {
    const char* name;
    std::int64_t seconds;
    std::int64_t nanoseconds;
    // As written from whole milliseconds (the fraction rounded down).
    std::string millis_text;
    // As written from the full time.
    std::string full_text;
    std::int64_t millis;
};

// From the earliest time ext4 keeps (1901-12-13T20:45:52Z) to after 1970, for contrast.
const std::vector<FileTime> FILE_TIMES{
    {"1901, ext4's earliest", -2'147'483'648, 0, "1901-12-13T20:45:52+00:00", "1901-12-13T20:45:52+00:00",
     -2'147'483'648'000},
    {"1969-07-20", -14'182'940, 0, "1969-07-20T20:17:40+00:00", "1969-07-20T20:17:40+00:00", -14'182'940'000},
    {"one second before", -1, 0, "1969-12-31T23:59:59+00:00", "1969-12-31T23:59:59+00:00", -1'000},
    {"one millisecond before", -1, 999'000'000, "1969-12-31T23:59:59.999+00:00", "1969-12-31T23:59:59.999+00:00",
     -1},
    {"one nanosecond before", -1, 999'999'999, "1969-12-31T23:59:59.999+00:00",
     "1969-12-31T23:59:59.999999999+00:00", -1},
    {"half a second before, and a little", -1, 500'000'123, "1969-12-31T23:59:59.500+00:00",
     "1969-12-31T23:59:59.500000123+00:00", -500},
    {"the epoch", 0, 0, "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00+00:00", 0},
    {"2001", 1'000'000'000, 250'000'000, "2001-09-09T01:46:40.250+00:00", "2001-09-09T01:46:40.250+00:00",
     1'000'000'000'250},
};

void set_file_time(const fs::path& path, std::int64_t seconds, std::int64_t nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_mtim.tv_sec, seconds) << "the file system did not keep the time";
    ASSERT_EQ(st.st_mtim.tv_nsec, nanoseconds) << "the file system did not keep the time";
}

TEST(TimesBefore1970, EveryReaderWritesAFilesTime) {
    orvane::testing::TempDir dir;
    const fs::path transcript = dir / "t.jsonl";
    const std::string line =
        R"({"role":"user","message":{"content":[{"type":"text","text":"<user_query>go</user_query>"}]}})" "\n";
    for (const auto& t : FILE_TIMES) {
        SCOPED_TRACE(t.name);
        orvane::testing::write_file(transcript, line);
        set_file_time(transcript, t.seconds, t.nanoseconds);

        // Cursor: the transcript's time and each message's, on the first read and on one that
        // goes on from it.
        const orvane::cursor::TranscriptRef ref{transcript, "s", "key", std::nullopt, false};
        const auto first = orvane::cursor::parse_transcript_range(transcript, ref, true, 0, std::nullopt);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->summary.modified_at, t.millis_text);
        ASSERT_EQ(first->summary.messages.size(), 1u);
        EXPECT_EQ(first->summary.messages[0].timestamp, t.millis_text);
        orvane::testing::append_file(transcript, line);
        set_file_time(transcript, t.seconds, t.nanoseconds);
        const auto next = orvane::cursor::parse_transcript_range(transcript, ref, true, first->offset, first->summary);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->summary.modified_at, t.millis_text);
        ASSERT_EQ(next->summary.messages.size(), 2u);
        EXPECT_EQ(next->summary.messages[1].timestamp, t.millis_text);
        // The history's time of a Cursor session.
        EXPECT_EQ(orvane::cursor::file_modified_ms(transcript), t.millis);

        // Pi: a file's time in milliseconds (a cost record's date falls back on it), written.
        const auto pi_ms = orvane::pi::file_mtime_ms(transcript);
        EXPECT_EQ(pi_ms, t.millis);
        EXPECT_EQ(orvane::pi::millis_to_rfc3339(pi_ms.value_or(0)), t.millis_text);

        // Search: a thread's time from its file.
        EXPECT_EQ(orvane::history::file_modified_rfc3339(transcript), t.full_text);
    }
}

TEST(TimesBefore1970, EveryFormatterOfMillisecondsWritesThem) {
    for (const auto& t : FILE_TIMES) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(orvane::pi::millis_to_rfc3339(t.millis), t.millis_text);
        EXPECT_EQ(orvane::opencode::rfc3339_from_millis(t.millis), t.millis_text);
        const auto time = time_::from_unix_millis(t.millis);
        ASSERT_TRUE(time);
        EXPECT_EQ(time_::format_rfc3339(*time), t.millis_text);
        EXPECT_EQ(time_::to_unix_millis(*time), t.millis);
        // The log's form: always three digits and Z.
        EXPECT_EQ(time_::format_log_time(*time).substr(0, 19), t.millis_text.substr(0, 19));
        const auto file_time = time_::from_unix_time(t.seconds, t.nanoseconds);
        ASSERT_TRUE(file_time);
        EXPECT_EQ(time_::format_rfc3339(*file_time), t.full_text);
        EXPECT_EQ(time_::to_unix_millis(*file_time), t.millis);
    }
}

}  // namespace
}  // namespace times_before_1970
