// The settings editor against other writers: another program changing settings.json between our
// read and our rename, two of our installs at once, a file the user may not write, and the
// leftovers of a killed run.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "Common/Needs.hpp"
#include "claude/hooks.hpp"
#include "claude/usage.hpp"
#include "hooks_fixture.hpp"

namespace orvane::claude::usage {
namespace {

using namespace orvane::hooks_testing;
namespace json = support::json;

using SettingsRaceTest = ConfigTest;

// Writes `bytes` as another program does: a temporary file renamed over the target, or an
// overwrite in place.
enum class ForeignWrite { Rename, InPlace };
void foreign_write(const fs::path& path, std::string_view bytes, ForeignWrite how) {
    if (how == ForeignWrite::Rename) {
        write_file(path.parent_path() / "other-program.tmp", bytes);
        fs::rename(path.parent_path() / "other-program.tmp", path);
    } else {
        write_file(path, bytes);
    }
}

std::vector<std::string> leftovers_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& name : names_in(folder)) {
        if (name.starts_with("settings.orvane-backup-") || name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
}

TEST_F(SettingsRaceTest, AnotherProgramsEditBetweenOurReadAndRenameIsKept) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // absent: no settings file yet
        ForeignWrite how;
    };
    const std::vector<Case> cases{
        {"replaced by rename", "{\"model\":\"opus\"}", ForeignWrite::Rename},
        {"rewritten in place", "{\"model\":\"opus\"}", ForeignWrite::InPlace},
        {"created meanwhile", std::nullopt, ForeignWrite::Rename},
    };
    for (const Case& c : cases) {
        fs::remove_all(config);
        fs::create_directories(config);
        if (c.before) write_file(config / "settings.json", *c.before);
        int calls = 0;
        const SettingsChange change = [&](json::Value settings) -> tl::expected<json::Value, std::string> {
            // The other program's read-modify-write lands while ours is under way.
            if (++calls == 1) foreign_write(config / "settings.json", "{\"model\":\"sonnet\",\"theme\":\"dark\"}", c.how);
            settings["ours"] = true;
            return settings;
        };
        const auto outcome = update_settings(config, change);
        ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error();
        EXPECT_EQ(outcome->kind, SettingsUpdate::Kind::Changed) << c.name;
        const auto now = json::parse_value(read_file(config / "settings.json"), json::Duplicates::Fail).value();
        EXPECT_TRUE(json::equal(now, json::Value{{"model", "sonnet"}, {"ours", true}, {"theme", "dark"}}))
            << c.name << ": " << json::write(now);
        EXPECT_GE(calls, 2) << c.name;
        // The backup holds the version our edit was made on.
        ASSERT_TRUE(outcome->backup.has_value()) << c.name;
        EXPECT_EQ(read_file(*outcome->backup), "{\"model\":\"sonnet\",\"theme\":\"dark\"}") << c.name;
        EXPECT_EQ(leftovers_in(config).size(), 1u) << c.name;
    }
}

TEST_F(SettingsRaceTest, AFileThatNeverHoldsStillIsLeftToTheOtherProgramWithAnError) {
    write_file(config / "settings.json", "{}");
    int calls = 0;
    const SettingsChange change = [&](json::Value settings) -> tl::expected<json::Value, std::string> {
        ++calls;
        foreign_write(config / "settings.json", "{\"n\":" + std::to_string(calls) + "}", ForeignWrite::Rename);
        settings["ours"] = true;
        return settings;
    };
    const auto outcome = update_settings(config, change);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "Claude settings kept changing while being edited; try again");
    EXPECT_EQ(read_file(config / "settings.json"), "{\"n\":" + std::to_string(calls) + "}");
    EXPECT_TRUE(leftovers_in(config).empty());
}

TEST_F(SettingsRaceTest, TemporaryFilesOfOursLeftByAKilledRunAreRemovedOnTheNextEdit) {
    fs::create_directories(config);
    const std::string uuid = "0b5e6c1e-8a3f-4c2d-9e7f-1a2b3c4d5e6f";
    // Every writer of ours in the settings folder holds the settings lock, so under it any file of
    // ours there, however recent, is what a killed run left.
    const std::vector<std::string> ours{".usage-" + uuid + ".tmp", ".usage-ffffffff-ffff-4fff-bfff-ffffffffffff.tmp",
                                        ".usage-11111111-2222-4333-8444-555555555555.tmp"};
    const std::vector<std::string> kept{
        ".usage-0B5E6C1E-8A3F-4C2D-9E7F-1A2B3C4D5E6F.tmp",  // not the pattern we write
        ".usage-notauuid.tmp",
        ".usage-" + uuid + ".tmp.keep",
        "usage-" + uuid + ".tmp",
    };
    for (const auto& name : ours) {
        write_file(config / name, std::string(1000, 'x'));
        if (!name.starts_with(".usage-1111")) age_file(config / name, 2 * 3600);
    }
    for (const auto& name : kept) {
        write_file(config / name, "x");
        age_file(config / name, 2 * 3600);
    }
    // A folder of that name is not a file of ours.
    fs::create_directories(config / (".usage-22222222-2222-4222-8222-222222222222.tmp"));
    age_file(config / (".usage-22222222-2222-4222-8222-222222222222.tmp"), 2 * 3600);

    ASSERT_TRUE(install(config, "/opt/tools/orvane").has_value());
    for (const auto& name : ours) EXPECT_FALSE(fs::exists(config / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(config / name)) << name;
    EXPECT_TRUE(fs::is_directory(config / (".usage-22222222-2222-4222-8222-222222222222.tmp")));

    // The snapshot's folder has no lock: there only files unchanged for an hour go, since a live
    // run may be about to rename a recent one.
    const fs::path snapshots = config / "orvane";
    fs::create_directories(snapshots);
    write_file(snapshots / ours[0], "x");
    age_file(snapshots / ours[0], 2 * 3600);
    write_file(snapshots / ours[2], "x");
    ASSERT_TRUE(record("{}", snapshots / "subscription-usage.json", 1'700'000'000).has_value());
    EXPECT_FALSE(fs::exists(snapshots / ours[0]));
    EXPECT_TRUE(fs::exists(snapshots / ours[2]));
}

// ---- the real binary -------------------------------------------------------------------------

class SettingsBinaryTest : public ConfigTest {
protected:
    fs::path settings = config / "settings.json";
};

pid_t spawn_quiet(const std::vector<std::string>& args) {
    const auto text = orvane::testing::orvane_argv(args);
    const auto argv = orvane::testing::c_strings(text);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, ORVANE_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("posix_spawn failed");
    return pid;
}

int exit_code_of(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SettingsBinaryTest, TwoInstallsStartedTogetherKeepBothEdits) {
    for (int round = 0; round < 20; ++round) {
        write_file(settings, "{\"model\":\"opus\"}");
        const pid_t hooks = spawn_quiet({"hooks", "--install"});
        const pid_t bridge = spawn_quiet({"usage-bridge", "--install"});
        ASSERT_EQ(exit_code_of(hooks), 0) << "round " << round;
        ASSERT_EQ(exit_code_of(bridge), 0) << "round " << round;
        const auto now = json::parse_value(read_file(settings), json::Duplicates::Fail).value();
        ASSERT_TRUE(hooks::installed(now)) << "round " << round << ": hooks edit lost";
        ASSERT_TRUE(now.contains("statusLine")) << "round " << round << ": status-line edit lost";
        EXPECT_EQ(now["model"], "opus");
    }
}

// An install killed at any moment leaves no temporary file: the settings are either the old or
// the new ones, whole, and nothing of ours beside them but the backups of finished edits.
TEST_F(SettingsBinaryTest, AnInstallKilledMidWriteLeavesNoTemporaryFile) {
    // Settings near the size limit, so a good part of each run is the writing.
    support::json::Value big = support::json::Value::object();
    for (int i = 0; i < 2000; ++i) big[fmt::format("key{:04}", i)] = std::string(100, 'v');
    const std::string before = support::json::write(big);
    ASSERT_LT(before.size(), 256u * 1024);

    // How long one whole run takes here, to spread the kills over it.
    write_file(settings, before);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(exit_code_of(spawn_quiet({"hooks", "--install"})), 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

    constexpr int ROUNDS = 40;
    int killed_midway = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        write_file(settings, before);
        const std::vector<std::string> args = round % 2 == 0 ? std::vector<std::string>{"hooks", "--install"}
                                                             : std::vector<std::string>{"usage-bridge", "--install"};
        const pid_t pid = spawn_quiet(args);
        std::this_thread::sleep_for(whole * (round + 1) / (ROUNDS + 1));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) ++killed_midway;

        for (const auto& name : names_in(config)) {
            EXPECT_FALSE(name.ends_with(".tmp")) << "round " << round << " (" << args[0] << "): " << name << " left";
        }
        const auto now = support::json::parse_value(read_file(settings), support::json::Duplicates::Fail);
        ASSERT_TRUE(now.has_value()) << "round " << round << ": settings not whole";
        EXPECT_EQ((*now)["key1999"], std::string(100, 'v')) << "round " << round;
    }
    EXPECT_GT(killed_midway, 0);
}

// Runs orvane as `nobody` (when this test runs as root) with the test's HOME and configuration
// folder, standard input from `input` (a file it may read), and gives its exit code and standard error.
// nobody runs a link to (or a copy of) the program in `folder`, which it can reach: the build
// folder may lie in a home closed to others (a clone in /root).
RunResult run_as_nobody(const fs::path& folder, const std::vector<std::string>& args,
                        const fs::path& input = "/dev/null") {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("no user nobody");
    const fs::path program = folder / "orvane";
    if (!fs::exists(program)) {
        std::error_code linked;
        fs::create_hard_link(ORVANE_BINARY, program, linked);
        if (linked) fs::copy_file(ORVANE_BINARY, program);
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    auto text = orvane::testing::orvane_argv(args);
    text.front() = program.string();
    const auto argv = orvane::testing::c_strings(text);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 2);
        ::dup2(::open(input.c_str(), O_RDONLY), 0);
        ::dup2(::open("/dev/null", O_WRONLY), 1);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    RunResult result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) result.err.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    result.exit_code = exit_code_of(pid);
    return result;
}

// The temporary folder opened to `nobody`, with the configuration folder owned by it.
void hand_config_to_nobody(const fs::path& tmp, const fs::path& home, const fs::path& config) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    fs::permissions(tmp, fs::perms(0755));
    fs::create_directories(config);
    for (const fs::path& folder : {home, config}) {
        ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
}

TEST_F(SettingsBinaryTest, ASettingsFileTheUserMayNotWriteIsRefusedUntouched) {
    TOVRIN_NEED_MACHINE(::geteuid() != 0 ? "root, to act as another user" : "");
    hand_config_to_nobody(tmp.path(), home, config);
    const passwd* nobody = ::getpwnam("nobody");
    struct Case {
        const char* name;
        bool owned_by_nobody;
        unsigned mode;
    };
    for (const Case& c : {Case{"read-only 0444", true, 0444}, Case{"root's 0644", false, 0644}}) {
        fs::remove(settings);
        write_file(settings, "{\"model\":\"opus\"}");
        fs::permissions(settings, fs::perms(c.mode));
        if (c.owned_by_nobody) {
            ASSERT_EQ(::chown(settings.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        struct stat before {};
        ASSERT_EQ(::stat(settings.c_str(), &before), 0);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"hooks", "--install"},
                                                     std::vector<std::string>{"usage-bridge", "--install"}}) {
            const auto result = run_as_nobody(tmp.path(), args);
            EXPECT_EQ(result.exit_code, 1) << c.name << " " << args[0] << ": " << result.err;
            EXPECT_EQ(result.err, "{\"error\":\"Claude settings " + settings.string() +
                                      " cannot be written by this user (Permission denied); left unchanged\"}\n")
                << c.name << " " << args[0];
            struct stat after {};
            ASSERT_EQ(::stat(settings.c_str(), &after), 0);
            EXPECT_EQ(read_file(settings), "{\"model\":\"opus\"}") << c.name;
            EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
            EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
            EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
            EXPECT_TRUE(leftovers_in(config).empty()) << c.name;
        }
    }
}

TEST_F(SettingsBinaryTest, ASnapshotFolderThatCannotBeWrittenIsNamedWithTheReason) {
    TOVRIN_NEED_MACHINE(::geteuid() != 0 ? "root, to act as another user" : "");
    hand_config_to_nobody(tmp.path(), home, config);
    const fs::path folder = config / "orvane";
    fs::create_directories(folder);  // root's, 0755: nobody may not write it
    fs::permissions(folder, fs::perms(0755));
    write_file(tmp / "status-line.json", "{}");
    fs::permissions(tmp / "status-line.json", fs::perms(0644));
    const auto result = run_as_nobody(tmp.path(), {"usage-bridge"}, tmp / "status-line.json");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "{\"error\":\"Cannot create usage snapshot in " + folder.string() + ": Permission denied\"}\n");
}

}  // namespace
}  // namespace orvane::claude::usage
