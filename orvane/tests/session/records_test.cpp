/*
 * Checks the JSON form of hidden sessions and teammate links, and which changes to a transcript
 * file make its recorded identity compare unequal. A helper builds that identity from a folder, a
 * file and a header by asking the kernel for device, inode and birth time. The last test feeds it
 * files made through TempDir, first grown in place and then replaced. Because the helper calls
 * statx, it needs Linux.
 */
#include "claude/hidden_sessions.hpp"
#include "claude/teammates.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "session_temp_dir.hpp"

namespace hs = orvane::claude::hidden_sessions;
namespace team = orvane::claude::teammates;
using orvane::session::testing::TempDir;

TEST(HiddenClaudeSessionTest, JsonHasAllKeysInByteOrder) {
    struct Case {
        hs::HiddenClaudeSession session;
        std::string json;
    };
    const std::vector<Case> cases = {
        {{std::nullopt, std::nullopt, 4242, hs::HiddenReason::ChildSessionMarker},
         R"({"cwd":null,"parentClaudePid":null,"pid":4242,"reason":"childSessionMarker"})"},
        {{std::string("/home/ann/proj \xef\xbf\xbd"), 17u, 4294967295u, hs::HiddenReason::ChildSessionMarker},
         "{\"cwd\":\"/home/ann/proj \xef\xbf\xbd\",\"parentClaudePid\":17,\"pid\":4294967295,"
         "\"reason\":\"childSessionMarker\"}"},
    };
    for (const auto& c : cases) {
        // The plain JSON type sorts its keys while the ordered one keeps insertion order, so equal
        // text from both shows that the conversion inserts its keys already sorted.
        EXPECT_EQ(nlohmann::json(c.session).dump(), c.json);
        EXPECT_EQ(nlohmann::ordered_json(c.session).dump(), c.json);
    }
}

TEST(TeammateLinkTest, SerializeLeavesOutAbsentAgentType) {
    team::TeammateLink team_link{"scout", "red", "lead-1", std::nullopt};
    EXPECT_EQ(team_link.serialize().dump(), R"({"agentName":"scout","leadSessionId":"lead-1","teamName":"red"})");
    team_link.agent_type = "researcher";
    EXPECT_EQ(team_link.serialize().dump(),
              R"({"agentName":"scout","agentType":"researcher","leadSessionId":"lead-1","teamName":"red"})");
    // Present but empty is still present.
    team_link.agent_type = "";
    EXPECT_TRUE(team_link.serialize().contains("agentType"));
}

namespace {

// The identity of a file in a folder as the teammate scan records it.
team::TranscriptFile transcript_file_of(const std::filesystem::path& folder, const std::filesystem::path& file,
                                      const team::Header& header) {
    // Symbolic links are not followed, so a link would be described by its own inode. The folder
    // call passes null for the birth time because only the file's is recorded.
    auto identity = [](const std::filesystem::path& p, std::optional<team::FileTime>* created) {
        struct statx sx {};
        if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0) {
            throw std::runtime_error("statx failed");
        }
        // The kernel leaves this bit out of the mask when the filesystem has no birth time, and
        // the field then stays empty.
        if (created && (sx.stx_mask & STATX_BTIME)) {
            *created = team::FileTime{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
        }
        // statx reports the device as separate major and minor numbers, so lstat supplies the
        // single combined value.
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return std::pair<std::int64_t, std::uint64_t>(static_cast<std::int64_t>(st.st_dev), st.st_ino);
    };
    team::TranscriptFile t;
    t.header = header;
    std::tie(t.folder_device, t.folder_inode) = identity(folder, nullptr);
    std::tie(t.file_device, t.file_inode) = identity(file, &t.created);
    return t;
}

}  // namespace

TEST(TranscriptFileTest, SameAcrossGrowthDifferentAfterReplacement) {
    TempDir dir;
    const team::Header header{"s1", "scout", "red", 1'700'000'000'123};
    const std::string line = R"({"timestamp":"2023-11-14T22:13:20.123Z","sessionId":"s1"})" "\n";
    const auto path = dir.write("s1.jsonl", line);

    const auto before = transcript_file_of(dir.path(), path, header);
    // Appending 100,001 bytes changes the size and modification time but neither the inode nor the
    // birth time, so the two records must stay equal.
    dir.append("s1.jsonl", std::string(100'000, 'x') + "\n");
    const auto grown = transcript_file_of(dir.path(), path, header);
    EXPECT_EQ(before, grown);

    // A new file of the same name and content, moved over the old one while both exist, so it
    // cannot reuse the inode.
    dir.write("s1.jsonl.new", line);
    std::filesystem::rename(dir / "s1.jsonl.new", path);
    const auto replaced = transcript_file_of(dir.path(), path, header);
    EXPECT_NE(before, replaced);
    // The inode is compared on its own because a different birth time could already make the whole
    // records unequal.
    EXPECT_NE(before.file_inode, replaced.file_inode);

    // Every field takes part in equality.
    auto other = before;
    other.header.agent_name = "other";
    EXPECT_NE(before, other);
    // Starting again from the first record keeps each comparison down to one changed field.
    other = before;
    other.created = team::FileTime{1, 2};
    EXPECT_NE(before, other);
    other = before;
    other.folder_inode += 1;
    EXPECT_NE(before, other);
}
