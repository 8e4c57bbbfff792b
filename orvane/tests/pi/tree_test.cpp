/*
 * Checks how Pi's session tree is read from names and folders: an id from a file name, a project
 * folder from a directory name or a header, and the transcripts found beneath the sessions root.
 * The first two tests work on paths alone, without touching the disk. The PiTreeFiles tests build
 * a tree in a temporary home and look sessions up in it by id or prefix.
 */
#include "pi/tree.hpp"

#include <string>

#include <gtest/gtest.h>

#include "pi_fixture.hpp"

namespace orvane::pi {
namespace {

using namespace pi_testing;

TEST(PiTree, SessionIdFromFileName) {
    struct Case {
        const char* name;
        std::optional<std::string> id;
    };
    // The id is the text after the last underscore, or the whole stem when there is none, with
    // surrounding spaces removed: "a_ spaced .jsonl" gives "spaced". A blank remainder or bytes
    // that aren't UTF-8 give no id.
    const Case cases[] = {
        {"2026-01-01T10-00-00-000Z_01a2-b3.jsonl", "01a2-b3"},
        {"plain.jsonl", "plain"},
        {"a_b_c.jsonl", "c"},
        {"a_ spaced .jsonl", "spaced"},
        {"ends_.jsonl", std::nullopt},
        {"_ .jsonl", std::nullopt},
        {"bad_\xff.jsonl", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pi_session_id_from_filename(fs::path("/s/--a--") / c.name), c.id) << c.name;
}

// The enclosing dashes go and each inner dash becomes a slash. This loses information: my-app
// comes back as my/app, which is why a header is the better source. A trailing slash on the path
// makes no difference.
TEST(PiTree, DecodesProjectFolderNames) {
    EXPECT_EQ(decode_pi_cwd_dir("/s/--Users-me-app--"), "/Users/me/app");
    EXPECT_EQ(decode_pi_cwd_dir("/s/--"), "/");
    EXPECT_EQ(decode_pi_cwd_dir("/s/-tmp-x"), "/tmp/x");
    EXPECT_EQ(decode_pi_cwd_dir("/s/--home-dev-my-app--/"), "/home/dev/my/app");
    EXPECT_EQ(decode_pi_cwd_dir("/"), "/");
}

class PiTreeFiles : public ::testing::Test {
protected:
    fs::path root() const { return home_ / ".pi/agent/sessions"; }
    TempDir home_{"orvane-pi"};
};

TEST_F(PiTreeFiles, HeaderFolderFromTheFirstFileThatNamesOne) {
    const auto dir = root() / "--a--";
    write_file(dir / "x_1.jsonl", lines({R"({"type":"message"})"}));
    write_file(dir / "x_2.txt", lines({flat_header("/not-a-transcript")}));
    // The first file names no folder and the second isn't a .jsonl file, so there is no answer
    // yet.
    EXPECT_EQ(pi_dir_header_cwd(dir), std::nullopt);
    // The damaged first line is passed over, and within one record the nested folder wins over the
    // flat one.
    write_file(dir / "x_3.jsonl", lines({"garbage", R"({"type":"session","session":{"cwd":"/nested"},"cwd":"/flat"})"}));
    EXPECT_EQ(pi_dir_header_cwd(dir), "/nested");

    // At most the first 50 lines of a file are read.
    const auto late = root() / "--late--";
    std::vector<std::string> records(50, R"({"type":"custom"})");
    records.push_back(flat_header("/late"));
    write_file(late / "x_1.jsonl", lines(records));
    EXPECT_EQ(pi_dir_header_cwd(late), std::nullopt);
    records.erase(records.begin());
    write_file(late / "x_1.jsonl", lines(records));
    EXPECT_EQ(pi_dir_header_cwd(late), "/late");
    EXPECT_EQ(pi_dir_header_cwd(root() / "missing"), std::nullopt);
}

TEST_F(PiTreeFiles, WalksTheTree) {
    // Empty files are enough here, since the walk and the lookups go by name.
    write_file(root() / "--a--" / "t_one.jsonl", "");
    write_file(root() / "--a--" / "t_shared.jsonl", "");
    write_file(root() / "--b--" / "u_shared.jsonl", "");
    write_file(root() / "--b--" / "u_other.JSONL", "");
    write_file(root() / "--b--" / ".jsonl", "");
    write_file(root() / "stray_file.jsonl", "");
    fs::create_directories(home_ / "elsewhere");
    write_file(home_ / "elsewhere" / "v_linked.jsonl", "");
    fs::create_directory_symlink(home_ / "elsewhere", root() / "--linked--");

    // These are one, linked and the two named shared. The upper-case extension, the bare ".jsonl"
    // and the file lying directly in the root are left out; the linked folder is followed.
    EXPECT_EQ(pi_transcripts(root()).size(), 4U);
    auto ids = pi_session_ids(home_.path(), "");
    // Sorted because the order of a directory walk isn't fixed. The id found in two folders is
    // listed once.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"linked", "one", "shared"}));
    EXPECT_EQ(pi_session_ids(home_.path(), "sh"), (std::vector<std::string>{"shared"}));
    EXPECT_TRUE(pi_session_ids(home_ / "nobody", "").empty());

    EXPECT_EQ(pi_conversation_path_for_session(home_.path(), "one"), root() / "--a--" / "t_one.jsonl");
    EXPECT_EQ(pi_conversation_path_for_session(home_.path(), "linked"), root() / "--linked--" / "v_linked.jsonl");
    // Listing accepts a prefix, but finding a path needs the whole id, so "on" does not match
    // "one".
    EXPECT_EQ(pi_conversation_path_for_session(home_.path(), "on"), std::nullopt);
    EXPECT_EQ(pi_conversation_path_for_session(home_ / "nobody", "one"), std::nullopt);
}

TEST_F(PiTreeFiles, ModificationTimes) {
    const auto path = root() / "t_a.jsonl";
    write_file(path, "");
    // The odd 123 ms shows that the time keeps its milliseconds and isn't rounded to a second.
    set_mtime_ms(path, 1'700'000'000'123);
    EXPECT_EQ(file_mtime_ms(path), 1'700'000'000'123);
    // Before 1970 it is a time like any other (a cost record's date falls back on it).
    set_mtime_ms(path, -5'001);
    EXPECT_EQ(file_mtime_ms(path), -5'001);
    // A missing file gives no value, which keeps it distinct from a real time of 0 or below.
    EXPECT_EQ(file_mtime_ms(root() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace orvane::pi
