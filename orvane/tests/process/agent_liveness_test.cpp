#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <gtest/gtest.h>

#include "Common/Needs.hpp"
#include "helpers.hpp"
#include "session/agent_liveness.hpp"
#include "support/open_files.hpp"

namespace orvane::session::agent_liveness {
namespace {

using namespace orvane::process_testing;
namespace fs = std::filesystem;

// ---- open files of a process --------------------------------------------------------------

TEST(OpenFilePaths, ListsPathsHeldOpenAndLeavesOutSocketsAndPipes) {
    TempDir dir;
    const auto rollout = dir.write("sessions/rollout-2025-01-01T00-00-00-abc.jsonl", "{}\n");
    auto helper = Helper::sleeper(dir, "codex", {.stdin_file = rollout});
    auto paths = support::open_files::open_file_paths(static_cast<std::uint32_t>(helper.pid()));
    ASSERT_TRUE(paths) << paths.error().message();
    EXPECT_EQ(paths->front(), rollout.string());  // descriptor 0 comes first

    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    auto own = support::open_files::open_file_paths(static_cast<std::uint32_t>(::getpid()));
    for (int fd : {sockets[0], sockets[1], pipe_fds[0], pipe_fds[1]}) {
        ::close(fd);
    }
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->empty());
    for (const auto& path : *own) {
        EXPECT_EQ(path.front(), '/') << path;
    }
}

TEST(OpenFilePaths, ImpossibleAndEndedPidsAreErrors) {
    auto too_big = support::open_files::open_file_paths(2147483648u);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind, support::open_files::OpenFilesError::Kind::InvalidInput);

    TempDir dir;
    auto helper = Helper::sleeper(dir, "codex");
    const auto pid = static_cast<std::uint32_t>(helper.pid());
    helper.kill_and_reap();
    auto gone = support::open_files::open_file_paths(pid);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, support::open_files::OpenFilesError::Kind::System);
    EXPECT_EQ(gone.error().error, std::errc::no_such_file_or_directory);
}

// ---- scans over real processes ---------------------------------------------------------------

// A scan gives no answer when a `codex` of ours ends between the listing of processes and the
// reading of its descriptors (another test's, running beside this one), so the answer is
// awaited rather than taken once.
std::optional<OpenKeys> answered_scan(OpenFileProbe& probe) {
    std::optional<OpenKeys> keys;
    eventually([&] {
        keys = probe.scan();
        return keys.has_value();
    });
    return keys;
}

TEST(OpenFileScan, CodexProcessHoldingARolloutMakesItsKeyOpen) {
    TempDir dir;
    // The key is the file's name alone: one unique to this process, so that a test beside this
    // one holding a rollout of the same name is not taken for this test's `codex`.
    const std::string key = "rollout-2025-01-01T10-00-00-" + std::to_string(::getpid()) + ".jsonl";
    const auto rollout = dir.write("sessions/2025/01/01/" + key, "{}\n");
    const auto unkeyed = dir.write("sessions/rollout.jsonl", "{}\n");
    const auto other_name = dir.write("sessions/rollout-held-by-sleep.jsonl", "{}\n");
    auto codex = Helper::sleeper(dir, "codex", {.stdin_file = rollout});
    auto codex_unkeyed = Helper::sleeper(dir, "codex", {.stdin_file = unkeyed});
    auto not_codex = Helper::sleeper(dir, "codex-helper", {.stdin_file = other_name});

    SystemCodexOpenFileProbe probe;
    const auto keys = answered_scan(probe);
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->contains(key));
    EXPECT_FALSE(keys->contains("rollout.jsonl"));
    EXPECT_FALSE(keys->contains("rollout-held-by-sleep.jsonl"));

    // The probe keeps its table between scans; a closed file is no longer open.
    codex.kill_and_reap();
    const auto later = answered_scan(probe);
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->contains(key));
}

TEST(OpenFileScan, CodexProcessOfAnotherUserIsNeverScanned) {
    if (!running_as_root()) {
        TOVRIN_NEED_MACHINE("root, to start a process of another user");
    }
    TempDir dir;
    const auto rollout = dir.write("rollout-2025-02-02T00-00-00-other.jsonl", "{}\n");
    auto theirs = Helper::sleeper(dir, "codex", {.stdin_file = rollout, .run_as = RunAs::Nobody});
    SystemCodexOpenFileProbe probe;
    const auto keys = answered_scan(probe);
    ASSERT_TRUE(keys);
    EXPECT_FALSE(keys->contains("rollout-2025-02-02T00-00-00-other.jsonl"));
}

TEST(OpenFileScan, UnreadableDescriptorFolderOfACandidateGivesNoAnswer) {
    if (!running_as_root()) {
        TOVRIN_NEED_MACHINE("root, to start the candidate");
    }
    // Owned (real user) by nobody, so it is nobody's candidate, but running with root's
    // effective id, so nobody may not look into its descriptors.
    TempDir dir;
    auto candidate = Helper::sleeper(dir, "codex", {.run_as = RunAs::RealNobodyEffectiveRoot});
    const int code = run_as_nobody([] { return SystemCodexOpenFileProbe().scan() ? 1 : 0; });
    EXPECT_EQ(code, 0);
}

TEST(OpenFileScan, CursorAgentHoldingAChatStoreIsKeyedByItsChatFolder) {
    TempDir dir;
    const auto wal = dir.write("cursor/chats/ws1/chat-42/store.db-wal", "");
    const auto program = dir.program_copy("cursor-agent");
    auto agent = Helper::start({.program = program, .argv = {program.string(), "300"}, .stdin_file = wal});

    // Any "node" of ours whose arguments cannot be read (another test's ended child not yet
    // reaped) makes a scan give no answer, so the answer is awaited rather than taken once.
    SystemCursorOpenFileProbe probe;
    std::optional<OpenKeys> keys;
    EXPECT_TRUE(eventually([&] {
        keys = probe.scan();
        return keys.has_value();
    }));
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->contains("chat-42"));
}

TEST(OpenFileScan, NodeProcessThatEndedUnreapedIsNoCandidate) {
    // An ended but unreaped "node" keeps its name and owner in the kernel's table and has no
    // command line left: it has ended, and cannot make the scan give up.
    TempDir dir;
    auto zombie = Helper::sleeper(dir, "node", {.argv = {"node", "0"}});
    ASSERT_TRUE(eventually([&] {
        return support::process::Process(static_cast<support::process::Pid>(zombie.pid())).ended();
    }));
    SystemCursorOpenFileProbe probe;
    EXPECT_TRUE(answered_scan(probe));
}

TEST(OpenFileScan, UnknownVerdictGivesNoAnswerAndNoCandidateGivesAnEmptySet) {
    support::process::ProcessTable table;
    int classified = 0;
    const auto unknown = scan_open_files(
        table, [](std::string_view) { return true; }, false,
        [&](std::string_view, std::span<const std::string>) {
            ++classified;
            return ProcessClass::Unknown;
        },
        codex_rollout_key);
    EXPECT_FALSE(unknown);
    EXPECT_EQ(classified, 1);  // the first candidate decides

    const auto none = scan_open_files(
        table, [](std::string_view) { return false; }, true,
        [](std::string_view, std::span<const std::string>) { return ProcessClass::Agent; }, codex_rollout_key);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// ---- decisions without processes ---------------------------------------------------------------

TEST(OpenFileAliveFlags, RecentChangeOrOpenKey) {
    constexpr std::int64_t NOW = 1'700'000'000'000;
    const OpenKeys open{"open.jsonl"};
    const std::vector<OpenFileCandidate> candidates{
        {"closed.jsonl", NOW - 9'999}, {"closed.jsonl", NOW - 10'000}, {"open.jsonl", NOW - 10'000},
        {"closed.jsonl", 0},           {"open.jsonl", 0},              {"closed.jsonl", NOW + 60'000},
        {"closed.jsonl", INT64_MIN},   {"closed.jsonl", INT64_MAX},
    };
    EXPECT_EQ(open_file_alive_flags(candidates, NOW, open),
              (std::vector<bool>{true, false, true, false, true, true, false, true}));
    // Saturating: the oldest possible time from the newest possible now is no overflow.
    EXPECT_EQ(open_file_alive_flags(std::vector<OpenFileCandidate>{{"x", INT64_MIN}}, INT64_MAX, {}),
              std::vector<bool>{false});
    EXPECT_EQ(open_file_alive_flags(std::vector<OpenFileCandidate>{{"x", INT64_MAX}}, INT64_MIN, {}),
              std::vector<bool>{true});
}

TEST(KeyFunctions, CodexRolloutKey) {
    EXPECT_EQ(codex_rollout_key("/h/.codex/sessions/2025/01/01/rollout-2025-01-01T10-00-00-x.jsonl"),
              "rollout-2025-01-01T10-00-00-x.jsonl");
    EXPECT_EQ(codex_rollout_key("rollout-a.jsonl"), "rollout-a.jsonl");
    EXPECT_EQ(codex_rollout_key("/s/rollout.jsonl"), std::nullopt);
    EXPECT_EQ(codex_rollout_key("/s/rollout-a.json"), std::nullopt);
    EXPECT_EQ(codex_rollout_key("/s/Rollout-a.jsonl"), std::nullopt);
    EXPECT_EQ(codex_rollout_key("/s/rollout-\xff.jsonl"), std::nullopt);
    EXPECT_EQ(codex_rollout_key("/s/rollout-a.jsonl (deleted)"), std::nullopt);
    EXPECT_EQ(codex_rollout_key("/"), std::nullopt);
}

TEST(KeyFunctions, CursorChatKey) {
    EXPECT_EQ(cursor_chat_key("/h/.cursor/chats/ws/X/store.db"), "X");
    EXPECT_EQ(cursor_chat_key("/h/.cursor/chats/ws/X/store.db-wal"), "X");
    EXPECT_EQ(cursor_chat_key("chats/ws/X/store.db-shm"), "X");
    EXPECT_EQ(cursor_chat_key("/h/.cursor/chats/X/store.db"), std::nullopt);         // one level too shallow
    EXPECT_EQ(cursor_chat_key("/h/.cursor/chats/ws/deep/X/store.db"), std::nullopt); // one level too deep
    EXPECT_EQ(cursor_chat_key("/h/.cursor/Chats/ws/X/store.db"), std::nullopt);
    EXPECT_EQ(cursor_chat_key("/h/.cursor/chats/ws/X/other.db"), std::nullopt);
    EXPECT_EQ(cursor_chat_key("/h/.cursor/chats/ws/\xff/store.db"), std::nullopt);
    EXPECT_EQ(cursor_chat_key("/h/.cursor/chats/ws/X/store.db\xff"), std::nullopt);
}

TEST(Classifiers, CursorProcess) {
    using Args = std::vector<std::string>;
    struct Case {
        const char* name;
        Args args;
        ProcessClass expected;
    };
    const Case cases[] = {
        {"cursor-agent", {"/opt/cursor-agent"}, ProcessClass::Agent},
        {"node", {"cursor-agent", "--resume"}, ProcessClass::Agent},
        {"agent", {"/usr/local/bin/cursor-agent/"}, ProcessClass::Agent},
        {"node", {"node", "/home/a/.local/share/cursor-agent/versions/1/index.js"}, ProcessClass::Agent},
        {"node", {"node", "/srv/app/server.js"}, ProcessClass::Other},
        {"node", {}, ProcessClass::Unknown},
        {"agent", {}, ProcessClass::Unknown},
        {"cursor", {}, ProcessClass::Other},
        {"bun", {"cursor-agent"}, ProcessClass::Other},
        {"node", {"node", "/x/cursor-agent-old/index.js"}, ProcessClass::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_cursor_process(c.name, c.args), c.expected) << c.name;
    }
    EXPECT_EQ(classify_codex_process("codex", {}), ProcessClass::Agent);
    EXPECT_EQ(classify_codex_process("node", {}), ProcessClass::Other);
    EXPECT_TRUE(is_cursor_candidate_name("node"));
    EXPECT_TRUE(is_cursor_candidate_name("agent"));
    EXPECT_TRUE(is_cursor_candidate_name("cursor-agent"));
    EXPECT_FALSE(is_cursor_candidate_name("cursor"));
    EXPECT_TRUE(is_codex_candidate_name("codex"));
    EXPECT_FALSE(is_codex_candidate_name("Codex"));
}

}  // namespace
}  // namespace orvane::session::agent_liveness
