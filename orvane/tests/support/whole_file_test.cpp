// Files read whole into memory: a size bound judged before reading, so a huge or sparse file is
// refused at once, and again while reading one that grows.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "claude/hooks.hpp"
#include "cost/scan.hpp"
#include "cursor/transcripts.hpp"
#include "support/cache.hpp"
#include "support/safe_open.hpp"
#include "support/stored_file.hpp"
#include "testing/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::support::cache::read_regular_file;
using orvane::support::cache::WHOLE_FILE_LIMIT;
using orvane::testing::TempDir;
using orvane::testing::write_file;

TEST(ReadRegularFile, TakesAFileUpToItsBoundAndRefusesOneByteMore) {
    TempDir dir;
    struct Case {
        std::size_t size;
        std::size_t limit;
        bool read;
    };
    for (const Case& c : {Case{0, 0, true}, Case{10, 10, true}, Case{11, 10, false}, Case{4096, 4095, false},
                          Case{100'000, 200'000, true}}) {
        const fs::path path = dir / "file.json";
        write_file(path, std::string(c.size, 'x'));
        const auto bytes = read_regular_file(path, c.limit);
        EXPECT_EQ(bytes.has_value(), c.read) << c.size << " bytes, bound " << c.limit;
        if (bytes) {
            EXPECT_EQ(bytes->size(), c.size);
        }
    }
}

TEST(ReadRegularFile, ASparseFourGigabyteFileIsRefusedWithoutBeingRead) {
    TempDir dir;
    const fs::path path = dir / "huge.json";
    write_file(path, "{\"pid\": 1, \"cwd\": \"");
    ASSERT_EQ(::truncate(path.c_str(), 4LL * 1024 * 1024 * 1024), 0);
    EXPECT_FALSE(read_regular_file(path));
    // Just past the default bound is refused too; just under it is read.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(WHOLE_FILE_LIMIT) + 1), 0);
    EXPECT_FALSE(read_regular_file(path));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(WHOLE_FILE_LIMIT)), 0);
    EXPECT_EQ(read_regular_file(path).value().size(), WHOLE_FILE_LIMIT);
}

// Every reader of a file opens it through the one opener. A terminal put in a file's place is
// refused as any other kind is, and never becomes the reading process's controlling terminal: the
// readers opened it without O_NOCTTY, and a process without a terminal of its own took it.
TEST(ReadRegularFile, ATerminalInAFilesPlaceIsRefusedAndNeverBecomesTheReadersOwn) {
    namespace cache = orvane::support::cache;
    namespace stored_file = orvane::support::stored_file;
    struct Reader {
        const char* name;
        // Whether the reader refused the path.
        std::function<bool(const fs::path&)> refuses;
    };
    const Reader readers[] = {
        {"read_regular_file", [](const fs::path& path) { return !read_regular_file(path); }},
        {"read_regular, a start", [](const fs::path& path) { return !cache::read_regular(path, 64, cache::Extent::Start); }},
        {"open_regular_following", [](const fs::path& path) { return !cache::open_regular_following(path); }},
        {"stored_file::read",
         [](const fs::path& path) {
             return stored_file::read(path).found == stored_file::Contents::Found::Unreadable;
         }},
        {"open_regular, links refused", [](const fs::path& path) { return !cache::open_regular(path); }},
        {"the cost scan of a transcript", [](const fs::path& path) { return orvane::cost::scan_file(path).empty(); }},
        {"a Cursor transcript",
         [](const fs::path& path) {
             const orvane::cursor::TranscriptRef ref{path, "aaaaaaaa-0000-4000-8000-000000000001", "-home-dev", {}, false};
             return !orvane::cursor::parse_transcript_range(path, ref, true, 0, std::nullopt);
         }},
        {"Claude Code's settings", [](const fs::path& path) { return !orvane::claude::hooks::read_settings(path); }},
        {"a hook state file",
         [](const fs::path& path) {
             namespace safe_open = orvane::support::safe_open;
             const auto folder = safe_open::safe_directory(path.parent_path(), false);
             return folder && !safe_open::safe_file(*folder, path.filename().string(), false);
         }},
    };
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.name);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A process without a controlling terminal, as a service is.
            if (::setsid() < 0) ::_exit(10);
            const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(11);
            const char* terminal = ::ptsname(master);
            if (terminal == nullptr) ::_exit(12);
            if (!reader.refuses(terminal)) ::_exit(2);
            // /dev/tty opens only for a process that has a controlling terminal.
            ::_exit(::open("/dev/tty", O_RDONLY | O_NOCTTY) >= 0 ? 3 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // 2: read as a file; 3: the terminal became the reader's own.
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
