// Thread titles from Codex's thread index, and their process-wide cache.

#include <gtest/gtest.h>

#include "codex/titles.hpp"
#include "codex_fixture.hpp"

namespace orvane::codex {
namespace {

using namespace codex_testing;
using Titles = std::map<std::string, std::string, std::less<>>;

TEST(ThreadTitles, LaterLinesWinAndBlankNamesRemove) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string index;
        Titles expected;
    };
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

TEST(ThreadTitles, TheCacheFollowsTheIndexFile) {
    TempDir home;
    orvane::testing::EnvGuard env;
    env.set("HOME", home.path().string());
    env.unset("CODEX_HOME");
    const fs::path index = home / ".codex" / "session_index.jsonl";
    EXPECT_FALSE(get_cached_codex_thread_title("t1"));

    write_file(index, "{\"id\":\" t1 \",\"thread_name\":\"Fix the build\"}\n");
    EXPECT_EQ(get_cached_codex_thread_title("t1"), "Fix the build");
    EXPECT_FALSE(get_cached_codex_thread_title(" t1 "));  // asked exactly, not trimmed
    EXPECT_FALSE(get_cached_codex_thread_title("   "));

    // Same length and modification time, new bytes: the changed status time reloads it.
    struct stat before {};
    ::stat(index.c_str(), &before);
    write_file(index, "{\"id\":\" t1 \",\"thread_name\":\"Fix the test!\"}\n");
    const struct timespec times[2]{before.st_mtim, before.st_mtim};
    ::utimensat(AT_FDCWD, index.c_str(), times, 0);
    EXPECT_EQ(get_cached_codex_thread_title("t1"), "Fix the test!");

    // Codex's folder moves with CODEX_HOME.
    env.set("CODEX_HOME", (home / "elsewhere").string());
    write_file(home / "elsewhere" / "session_index.jsonl", "{\"id\":\"t1\",\"thread_name\":\"Moved\"}\n");
    EXPECT_EQ(get_cached_codex_thread_title("t1"), "Moved");
    fs::remove(home / "elsewhere" / "session_index.jsonl");
    EXPECT_FALSE(get_cached_codex_thread_title("t1"));
}

}  // namespace
}  // namespace orvane::codex
