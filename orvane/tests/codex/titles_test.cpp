// Thread titles from Codex's thread index, and their process-wide cache.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "codex/titles.hpp"
#include "codex_fixture.hpp"
#include "support/debug_log.hpp"

namespace orvane::codex {
namespace {

using namespace codex_testing;
using Titles = std::map<std::string, std::string, std::less<>>;

// Every case overwrites the same path and reads it again, so an expected map holds only what that
// one text yields, with its lines applied from top to bottom.
TEST(ThreadTitles, LaterLinesWinAndBlankNamesRemove) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string index;
        Titles expected;
    };
    // In the skipped-lines case a repeated id key, a null or absent id, a name that is a number or
    // null, and plain text each add nothing, yet reading goes on to "g". A bad byte is different:
    // it costs the whole file, even the good line for "a" before it.
    const std::vector<Case> cases{
        {"renamed", "{\"id\":\"a\",\"thread_name\":\"First\"}\n{\"id\":\"a\",\"thread_name\":\"Second\"}\n",
         {{"a", "Second"}}},
        {"blanked", "{\"id\":\"a\",\"thread_name\":\"First\"}\n{\"id\":\"a\",\"thread_name\":\"  \"}\n", {}},
        {"nameless line removes", "{\"id\":\"a\",\"thread_name\":\"First\"}\r\n{\"id\":\"a\"}\r\n", {}},
        {"trimmed", "{\"id\":\" b \",\"thread_name\":\" Name \",\"updated_at\":\"x\"}", {{"b", "Name"}}},
        {"unreadable lines skipped",
         "{\"id\":\"c\",\"id\":\"d\",\"thread_name\":\"Twice\"}\n{\"id\":null,\"thread_name\":\"N\"}\n"
         "{\"thread_name\":\"no id\"}\n{\"id\":\"e\",\"thread_name\":5}\nnot json\n{\"id\":\"f\",\"thread_name\":null}\n"
         "{\"id\":\"g\",\"thread_name\":\"Good\"}",
         {{"g", "Good"}}},
        {"invalid UTF-8 anywhere", "{\"id\":\"a\",\"thread_name\":\"A\"}\n\xff\n", {}},
    };
    for (const auto& c : cases) {
        write_file(dir / "session_index.jsonl", c.index);
        EXPECT_EQ(read_codex_thread_titles(dir / "session_index.jsonl"), c.expected) << c.name;
    }
    EXPECT_TRUE(read_codex_thread_titles(dir / "missing.jsonl").empty());
}

// An index that is there but cannot be used gives no titles, and that is said once, with the
// file and the system's reason; a missing one is no fault.
TEST(ThreadTitles, AnIndexThatCannotBeUsedIsSaidOnce) {
    TempDir dir;
    // Picks the log messages that start with this path and a colon, because the log also receives
    // those about the other files here.
    const auto said = [&](const fs::path& path) {
        std::vector<std::string> lines;
        for (const auto& entry : support::debug_log::entries()) {
            if (entry.message.starts_with(path.string() + ": ")) lines.push_back(entry.message);
        }
        return lines;
    };
    const std::string lacks = "; the thread names it holds are not shown";
    fs::create_directories(dir / "folder.jsonl");
    // Opening a pipe for reading normally waits for a writer, and none ever comes, so a plain
    // blocking open would hang the test here.
    ASSERT_EQ(::mkfifo((dir / "pipe.jsonl").c_str(), 0600), 0);
    write_file(dir / "latin1.jsonl", "{\"id\":\"a\",\"thread_name\":\"A\"}\n\xff\n");
    // The second round must again give no titles but add no message: the lists compared below hold
    // exactly one line per file.
    for (int run = 0; run < 2; ++run) {
        EXPECT_TRUE(read_codex_thread_titles(dir / "folder.jsonl").empty());
        EXPECT_TRUE(read_codex_thread_titles(dir / "pipe.jsonl").empty());
        EXPECT_TRUE(read_codex_thread_titles(dir / "latin1.jsonl").empty());
        EXPECT_TRUE(read_codex_thread_titles(dir / "missing.jsonl").empty());
    }
    EXPECT_EQ(said(dir / "folder.jsonl"),
              std::vector<std::string>{(dir / "folder.jsonl").string() + ": cannot be read (Is a directory)" + lacks});
    EXPECT_EQ(said(dir / "pipe.jsonl"),
              std::vector<std::string>{(dir / "pipe.jsonl").string() + ": cannot be read (not a regular file)" + lacks});
    EXPECT_EQ(said(dir / "latin1.jsonl"),
              std::vector<std::string>{(dir / "latin1.jsonl").string() + ": is not valid UTF-8" + lacks});
    EXPECT_TRUE(said(dir / "missing.jsonl").empty());
}

TEST(ThreadTitles, TheCacheFollowsTheIndexFile) {
    TempDir home;
    orvane::testing::EnvGuard env;
    env.set("HOME", home.path().string());
    // A CODEX_HOME inherited from the shell would otherwise decide the folder, and the index
    // written under HOME would not be read.
    env.unset("CODEX_HOME");
    const fs::path index = home / ".codex" / "session_index.jsonl";
    // Asked before the index exists, so this miss must not be remembered once the file is written.
    EXPECT_FALSE(get_cached_codex_thread_title("t1"));

    write_file(index, "{\"id\":\" t1 \",\"thread_name\":\"Fix the build\"}\n");
    EXPECT_EQ(get_cached_codex_thread_title("t1"), "Fix the build");
    EXPECT_FALSE(get_cached_codex_thread_title(" t1 "));  // asked exactly, not trimmed
    EXPECT_FALSE(get_cached_codex_thread_title("   "));

    // Same length and modification time, new bytes: the changed status time reloads it.
    struct stat before {};
    ::stat(index.c_str(), &before);
    // "Fix the build" and "Fix the test!" are both 13 characters, which keeps the file size equal.
    write_file(index, "{\"id\":\" t1 \",\"thread_name\":\"Fix the test!\"}\n");
    // The entries are access time, then modification time. The call can't set the status time,
    // which moves to the present instead.
    const struct timespec times[2]{before.st_mtim, before.st_mtim};
    ::utimensat(AT_FDCWD, index.c_str(), times, 0);
    EXPECT_EQ(get_cached_codex_thread_title("t1"), "Fix the test!");

    // Codex's folder moves with CODEX_HOME.
    env.set("CODEX_HOME", (home / "elsewhere").string());
    write_file(home / "elsewhere" / "session_index.jsonl", "{\"id\":\"t1\",\"thread_name\":\"Moved\"}\n");
    EXPECT_EQ(get_cached_codex_thread_title("t1"), "Moved");
    // The first index under .codex still names t1 "Fix the test!", so an empty answer shows that
    // neither the cached "Moved" nor the old folder is used.
    fs::remove(home / "elsewhere" / "session_index.jsonl");
    EXPECT_FALSE(get_cached_codex_thread_title("t1"));
}

}  // namespace
}  // namespace orvane::codex
