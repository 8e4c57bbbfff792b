// Finding a session's transcript by its id under the projects folder.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "claude/files.hpp"
#include "transcript_fixtures.hpp"

namespace {

using namespace orvane::claude::files;
using namespace transcripts_test;

// Lays out small projects folders inside a temporary home and checks which path the lookup of a
// session id gives back, or that it gives none. Some tests start from the home folder and some
// from the projects folder itself. Files are planted where a careless join of id and folder would
// land, so a refusal cannot be mistaken for a file that is absent.
TEST(ClaudeFiles, UnsafeIdsAreRefusedEvenWhenTheFileExists) {
    TempDir home;
    const auto projects = home / ".claude/projects";
    write_file(projects / "p/x.jsonl", "{}\n");
    write_file(projects / "x.jsonl", "{}\n");
    write_file(projects / "p/a/b.jsonl", "{}\n");
    write_file(projects / "p/a\\b.jsonl", "{}\n");
    write_file(projects / "p/..jsonl", "{}\n");
    write_file(home / "abs.jsonl", "{}\n");
    const std::string absolute = (home / "abs").string();
    // Each id has a reason to be tried: "../x" would climb from p to projects/x.jsonl, and the
    // absolute one would replace the folder when joined to it. The length 3 keeps the zero byte,
    // which would otherwise end the string after "x".
    for (const std::string& id : {std::string("../x"), std::string("a/b"), std::string("a\\b"), std::string(""),
                                 std::string("a..b"), std::string("x\0y", 3), absolute}) {
        EXPECT_FALSE(is_safe_session_id(id)) << id;
        EXPECT_FALSE(find_claude_session_file_under(home.path(), id)) << id;
    }
    EXPECT_TRUE(is_safe_session_id("8c5c2f0e-1d2b-4c1a-9b7e-0a1b2c3d4e5f"));
    EXPECT_EQ(find_claude_session_file_under(home.path(), "x"), projects / "p/x.jsonl");
}

TEST(ClaudeFiles, SearchesProjectFoldersAndLinksToThemInListingOrder) {
    TempDir home;
    const auto projects = home / ".claude/projects";
    write_file(projects / "one/s.jsonl", "{}\n");
    write_file(projects / "two/s.jsonl", "{}\n");
    write_file(home / "elsewhere/only.jsonl", "{}\n");
    std::filesystem::create_directory_symlink(home / "elsewhere", projects / "linked");
    write_file(projects / "plain.jsonl", "{}\n");
    write_file(projects / "s.jsonl", "{}\n");  // a file beside the folders is not a project

    // The order of a directory listing is unspecified, so the expected winner is taken from the
    // same kind of iteration and not from the names.
    std::vector<std::filesystem::path> order;
    for (const auto& entry : std::filesystem::directory_iterator(projects)) {
        if (entry.path().filename() == "one" || entry.path().filename() == "two") order.push_back(entry.path());
    }
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(find_session_file_in_projects_dir(projects, "s"), order.front() / "s.jsonl");
    EXPECT_EQ(find_session_file_in_projects_dir(projects, "only"), projects / "linked/only.jsonl");
    EXPECT_FALSE(find_session_file_in_projects_dir(projects, "plain"));
    EXPECT_FALSE(find_session_file_in_projects_dir(projects, "absent"));
}

TEST(ClaudeFiles, MissingProjectsFolderFindsNothing) {
    TempDir home;
    EXPECT_FALSE(find_claude_session_file_under(home.path(), "s"));
}

TEST(ClaudeFiles, AFolderNamedLikeTheTranscriptCounts) {
    TempDir home;
    // The name alone decides here: the lookup does not ask for a regular file.
    std::filesystem::create_directories(home / ".claude/projects/p/s.jsonl");
    EXPECT_EQ(find_claude_session_file_under(home.path(), "s"), home / ".claude/projects/p/s.jsonl");
}

}  // namespace
