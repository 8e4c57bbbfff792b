// `orvane hooks` and `orvane usage-bridge` run as Claude Code runs them: the real binary, JSON on
// standard input, a temporary HOME and configuration folder.

#include <sys/file.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "claude/hooks.hpp"
#include "hooks_fixture.hpp"
#include "support/json.hpp"

namespace orvane::claude::hooks {
namespace {

using namespace orvane::hooks_testing;
namespace json = support::json;

// Fixture for tests that spawn the binary. Both paths are only names at first: a test that needs
// the settings or the transcript writes them itself, so a test that does not starts without
// either. The base class is built first, so `config` and `tmp` are ready for these initialisers
// and HOME and CLAUDE_CONFIG_DIR already point into the temporary folder.
class BinaryTest : public ConfigTest {
protected:
    fs::path settings = config / "settings.json";
    fs::path transcript = tmp / "projects" / "-tmp-proj" / "sess-1.jsonl";

    // Uses the test's folder as scratch space for the redirected streams. Their file names are the
    // same in each run, so the runs of one test must follow one another. The child gets the
    // environment as it is at the call, which is how a ScopedEnv made inside a test reaches it.
    RunResult run(const std::vector<std::string>& args, std::string_view input = "") {
        return run_orvane(args, input, tmp.path());
    }

    // `extra` is pasted in as raw JSON after the last member, so it must bring its own leading
    // comma, as in `,"source":"startup"`. The transcript path is not escaped either, which holds
    // while the temporary path has no quote or backslash.
    std::string hook_event(const std::string& name, const std::string& extra = "") {
        return "{\"session_id\":\"sess-1\",\"transcript_path\":\"" + transcript.string() +
               "\",\"cwd\":\"/tmp/proj\",\"permission_mode\":\"default\",\"hook_event_name\":\"" + name + "\"" + extra +
               "}";
    }

    // Reads the file afresh on each call, so it shows what the latest run left behind. A missing
    // file throws from read_file and an unreadable state throws from value(), which fails the
    // test.
    HookSessionState state() { return parse_state(read_file(hooks_folder / "sess-1.json")).value(); }
};

// A settings file shaped like a real user's.
const std::string USER_SETTINGS = R"json({
  "$schema": "https://json.schemastore.org/claude-code-settings.json",
  "model": "opus",
  "permissions": {
    "allow": ["Bash(npm run test:*)", "Read(~/.zshrc)"],
    "deny": ["Bash(curl:*)"],
    "defaultMode": "acceptEdits"
  },
  "env": {"CLAUDE_CODE_ENABLE_TELEMETRY": "0"},
  "hooks": {
    "PreToolUse": [
      {"matcher": "Bash", "hooks": [{"type": "command", "command": "~/.claude/check.sh", "timeout": 30}]}
    ],
    "Stop": [
      {"hooks": [{"type": "command", "command": "notify-send done"}]}
    ]
  },
  "statusLine": {"type": "command", "command": "~/.claude/statusline.sh", "padding": 0},
  "includeCoAuthoredBy": false,
  "cleanupPeriodDays": 30.5
}
)json";

// Follows one settings file through install, repeated install, uninstall and repeated uninstall.
// The repeated steps must report that there is nothing to do, and the end must equal the start.
TEST_F(BinaryTest, InstallReinstallAndUninstallLeaveTheUsersSettingsAsTheyWere) {
    write_file(settings, USER_SETTINGS);
    // The mode a new file gets depends on the umask, so it is set explicitly: the later check for
    // 0644 needs a known start.
    fs::permissions(settings, fs::perms(0644));
    // Kept as a parsed value because the last comparison is about content: uninstall has to bring
    // back the same JSON, while only the backup has to match byte for byte.
    const auto original = json::parse_value(USER_SETTINGS, json::Duplicates::Fail).value();

    const auto install = run({"hooks", "--install"});
    ASSERT_EQ(install.exit_code, 0) << install.err;
    // The part of the backup name after this prefix differs from run to run, so the output is
    // checked from its two ends only.
    const std::string prefix =
        "Claude Code hooks enabled. Running sessions pick them up automatically. Previous settings backup: " +
        config.string() + "/settings.orvane-backup-";
    EXPECT_TRUE(install.out.starts_with(prefix)) << install.out;
    EXPECT_TRUE(install.out.ends_with(".json\n")) << install.out;
    EXPECT_EQ(install.err, "");
    const std::string marker = "Previous settings backup: ";
    const auto at = install.out.find(marker) + marker.size();
    // The path runs from the end of the marker to just before the final newline. With `at` 100 and
    // an output of 150 bytes, 49 bytes are taken and the newline at 149 is left out.
    const fs::path backup = install.out.substr(at, install.out.size() - 1 - at);
    EXPECT_EQ(read_file(backup), USER_SETTINGS);  // the exact bytes, formatting included

    const auto installed_settings = json::parse_value(read_file(settings), json::Duplicates::Fail).value();
    EXPECT_TRUE(installed(installed_settings));
    // The command holds the resolved path of the binary, so ORVANE_BINARY is resolved too before
    // comparing; a build folder reached through a link would otherwise give a different string.
    const std::string command = "'" + fs::canonical(ORVANE_BINARY).string() + "' hooks";
    // Our group goes behind the user's own, so back() is ours and the size of 2 is the notify-send
    // group plus this one.
    EXPECT_EQ(installed_settings["hooks"]["Stop"].back()["hooks"][0]["command"], command);
    EXPECT_EQ(installed_settings["hooks"]["Stop"].size(), 2u);
    EXPECT_EQ(mode_of(settings), 0644u);  // the replaced file's mode

    const auto again = run({"hooks", "--install"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, "Claude Code hooks are already enabled\n");

    const auto uninstall = run({"hooks", "--uninstall"});
    EXPECT_EQ(uninstall.exit_code, 0);
    EXPECT_TRUE(uninstall.out.starts_with("Claude Code hooks removed. Previous settings backup: ")) << uninstall.out;
    // Equal values mean that the user's PreToolUse and Stop groups, the status line and the
    // fraction 30.5 all survived the round trip.
    EXPECT_TRUE(json::equal(json::parse_value(read_file(settings), json::Duplicates::Fail).value(), original));

    EXPECT_EQ(run({"hooks", "--uninstall"}).out, "Claude Code hooks are not enabled\n");
}

// Two settings files that install refuses to touch: one reached through a link and one cut off in
// the middle. The error goes to standard error as one JSON document.
TEST_F(BinaryTest, InstallFailuresPrintOnlyTheErrorDocument) {
    fs::create_directories(config);
    // The target is a valid empty settings object, so the link itself is the only thing left to
    // refuse.
    write_file(tmp / "target.json", "{}");
    fs::create_symlink(tmp / "target.json", settings);
    const auto linked = run({"hooks", "--install"});
    EXPECT_EQ(linked.exit_code, 1);
    EXPECT_EQ(linked.out, "");
    EXPECT_EQ(linked.err, "{\"error\":\"Claude settings is a symlink; configure orvane manually\"}\n");

    // The link has to go first: write_file opens by path and would write through it into
    // target.json.
    fs::remove(settings);
    write_file(settings, "{\"hooks\":");
    const auto invalid = run({"hooks", "--install"});
    EXPECT_EQ(invalid.exit_code, 1);
    EXPECT_EQ(invalid.err, "{\"error\":\"Invalid Claude settings JSON\"}\n");
    // The user's broken file keeps its bytes, so it can still be repaired by hand.
    EXPECT_EQ(read_file(settings), "{\"hooks\":");
}

// The expected status line follows from these numbers: 23.5 is printed as 24%, while 3 and 10 stay
// as they are. The text must begin with its opening brace, as a later test inserts a member right
// behind it.
const std::string STATUS_INPUT = R"({"session_id":"sess-1","model":{"id":"claude-opus","display_name":"Opus"},
"rate_limits":{"five_hour":{"used_percentage":23.5,"resets_at":4102444800},
"seven_day":{"used_percentage":3,"resets_at":4102444800},"spend_limit":{"used_percentage":10,"resets_at":4102444800}}})";

// Some systems reach the home folder through a link (/home -> /var/home). Every hook run walks
// to its state folder refusing links, so such an install would never record anything: install
// makes the same walk and fails with its message. The usage bridge writes without that walk, so
// its install and its runs work there.
TEST_F(BinaryTest, InstallBelowALinkedHomeFailsAsEveryHookRunWould) {
    // `linked-home` points at `var/home`, so the two configuration paths below name the same
    // folder, one through the link and one without it. The `.claude` folder itself does not exist
    // yet.
    fs::create_directories(tmp / "var" / "home" / "user");
    fs::create_directory_symlink(tmp / "var" / "home", tmp / "linked-home");
    const fs::path linked_config = tmp / "linked-home" / "user" / ".claude";
    // Replaces the value the fixture set, for this process and the children it starts. The second
    // ScopedEnv further down nests inside this one: destruction runs in reverse, so each puts back
    // the value it found.
    ScopedEnv moved{"CLAUDE_CONFIG_DIR", linked_config.string()};
    const fs::path real_config = tmp / "var" / "home" / "user" / ".claude";

    const auto install = run({"hooks", "--install"});
    EXPECT_EQ(install.exit_code, 1);
    EXPECT_EQ(install.out, "");
    EXPECT_EQ(install.err, "{\"error\":\"Hook directory must contain no symlinks\"}\n");
    // The walk fails before the settings are written, so no hook is left configured that would
    // fail on each event.
    EXPECT_FALSE(fs::exists(real_config / "settings.json"));
    const auto hook = run({"hooks"}, hook_event("SessionStart"));
    EXPECT_EQ(hook.err, install.err);

    // The same refusal with a settings file already present: it must keep its bytes.
    write_file(real_config / "settings.json", "{}");
    EXPECT_EQ(run({"hooks", "--install"}).err, install.err);
    EXPECT_EQ(read_file(real_config / "settings.json"), "{}");

    const auto bridge = run({"usage-bridge", "--install"});
    ASSERT_EQ(bridge.exit_code, 0) << bridge.err;
    EXPECT_TRUE(bridge.out.starts_with("Claude usage bridge enabled.")) << bridge.out;
    const auto status = run({"usage-bridge"}, STATUS_INPUT);
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out, "Claude Code · 5h 24% · 7d 3% · spend 10%\n");
    EXPECT_TRUE(fs::exists(real_config / "orvane" / "subscription-usage.json"));

    // The same folder reached without the link: install and the hook runs work.
    ScopedEnv real{"CLAUDE_CONFIG_DIR", real_config.string()};
    // The refused installs above wrote nothing, so this one still finds no hooks and reports
    // "enabled" rather than "already enabled".
    const auto direct = run({"hooks", "--install"});
    ASSERT_EQ(direct.exit_code, 0) << direct.err;
    EXPECT_TRUE(direct.out.starts_with("Claude Code hooks enabled.")) << direct.out;
    const auto recorded = run({"hooks"}, hook_event("SessionStart"));
    EXPECT_EQ(recorded.exit_code, 0) << recorded.err;
    EXPECT_TRUE(fs::exists(real_config / "orvane" / "hooks" / "sess-1.json"));
}

// Follows one tool call through three separate processes. They share nothing but the state file:
// SessionStart creates it empty, PermissionRequest adds a pending prompt and PostToolUse moves
// that prompt to the resolved ones.
TEST_F(BinaryTest, HookEventsOnStandardInputKeepTheSessionsPrompts) {
    // The tool input here has `command` before `description`, while the permission request below
    // sends them the other way round. Finding toolu_01 therefore must not depend on the order of
    // the keys.
    write_file(transcript,
               "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"build it\"}}\n"
               "{\"type\":\"assistant\",\"message\":{\"id\":\"msg_1\",\"content\":[{\"type\":\"tool_use\","
               "\"id\":\"toolu_01\",\"name\":\"Bash\",\"input\":{\"command\":\"make\",\"description\":\"Build\"}}]}}\n");

    const auto start = run({"hooks"}, hook_event("SessionStart", ",\"source\":\"startup\""));
    ASSERT_EQ(start.exit_code, 0) << start.err;
    EXPECT_EQ(start.out, "");
    EXPECT_EQ(read_file(hooks_folder / "sess-1.json"), "{\"pending\":[],\"resolved\":[]}");

    // Claude Code's PermissionRequest input carries no tool_use_id: the transcript supplies it.
    const auto request = run({"hooks"}, hook_event("PermissionRequest",
                                                   ",\"tool_name\":\"Bash\",\"tool_input\":{\"description\":\"Build\","
                                                   "\"command\":\"make\"}"));
    ASSERT_EQ(request.exit_code, 0) << request.err;
    EXPECT_EQ(request.out, "");
    ASSERT_EQ(state().pending.size(), 1u);
    EXPECT_EQ(state().pending[0].tool_use_id, "toolu_01");
    EXPECT_EQ(state().pending[0].tool_name, "Bash");

    // This event names its tool_use_id itself, and that id must equal the one taken from the
    // transcript for the pending prompt to be resolved.
    const auto done = run({"hooks"}, hook_event("PostToolUse", ",\"tool_name\":\"Bash\",\"tool_use_id\":\"toolu_01\","
                                                               "\"tool_input\":{},\"tool_response\":{}"));
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_TRUE(state().pending.empty());
    ASSERT_EQ(state().resolved.size(), 1u);
    EXPECT_EQ(state().resolved[0].tool_use_id, "toolu_01");
}

// Each bad input ends with exit code 1, nothing on standard output and one JSON error on standard
// error.
TEST_F(BinaryTest, HookRunFailures) {
    struct Case {
        std::string input;
        std::string error;
    };
    // A complete object followed by a second one is refused, so the input has to be exactly one
    // document. `../x` would leave the hooks folder if used as a file name. The last input is one
    // byte over the limit and all blanks: it would be invalid JSON as well, so its message shows
    // that the size is checked first.
    const std::vector<Case> cases{
        {"not json", "Invalid hook JSON"},
        {"{\"session_id\":\"s\",\"hook_event_name\":\"Stop\"} {}", "Invalid hook JSON"},
        {"{\"session_id\":\"s\",\"hook_event_name\":\"PermissionRequest\"}", "PermissionRequest requires tool_name"},
        {"{\"session_id\":\"s\",\"hook_event_name\":\"PermissionRequest\",\"tool_name\":\"\"}",
         "PermissionRequest requires tool_name"},
        {"{\"session_id\":\"../x\",\"hook_event_name\":\"Stop\"}", "Invalid session id"},
        {std::string(HOOK_INPUT_LIMIT + 1, ' '), "Hook input exceeds size limit"},
    };
    for (const auto& c : cases) {
        const auto result = run({"hooks"}, c.input);
        EXPECT_EQ(result.exit_code, 1) << c.error;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "{\"error\":\"" + c.error + "\"}\n");
    }
    // The fixture does not create this folder, so its absence shows that all the refusals came
    // before anything was written.
    EXPECT_FALSE(fs::exists(config));

    // Exactly at the size limit is read.
    std::string padded = "{\"session_id\":\"s\",\"hook_event_name\":\"Stop\"}";
    // Trailing blanks are legal in JSON, so the padding changes the size to exactly
    // HOOK_INPUT_LIMIT and leaves the meaning alone.
    padded += std::string(HOOK_INPUT_LIMIT - padded.size(), ' ');
    EXPECT_EQ(run({"hooks"}, padded).exit_code, 0);
}

// A state file that cannot be opened fails the run with the system's reason after the text, and
// is left as it was.
TEST_F(BinaryTest, AStateFileThatCannotBeOpenedIsRefusedWithTheSystemsReason) {
    const fs::path state_file = hooks_folder / "sess-1.json";
    // `make` puts the obstacle in place of the state file, and `reason` is the system's error text
    // expected at the end of the message.
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string reason;
        // Root opens a file whatever its mode.
        bool needs_a_user = false;
    };
    // The link cases expect the error that an open refusing links gives for a link in the last
    // place, whatever it points to. One target is a valid state file and the other would never end
    // when read, so neither a good target nor a special one makes a difference.
    const std::vector<Case> cases{
        {"a folder", [&] { fs::create_directories(state_file); }, "Is a directory"},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", state_file); }, "Too many levels of symbolic links"},
        {"a link to a state file", [&] {
             write_file(tmp / "elsewhere.json", "{}");
             fs::create_symlink(tmp / "elsewhere.json", state_file);
         }, "Too many levels of symbolic links"},
        {"no permission",
         [&] {
             // The content is a valid state, so the missing permission is the only cause of the
             // failure.
             write_file(state_file, "{\"pending\":[],\"resolved\":[]}");
             fs::permissions(state_file, fs::perms::none);
         },
         "Permission denied", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_a_user && ::geteuid() == 0) continue;
        fs::create_directories(hooks_folder);
        // Clears what an earlier round left; for a link this removes the link and not its target.
        fs::remove_all(state_file);
        c.make();
        struct stat before {};
        // lstat looks at the entry itself. With stat, a link would be compared by its target, and
        // a link swapped for something else could go unnoticed.
        ASSERT_EQ(::lstat(state_file.c_str(), &before), 0);
        const auto result = run({"hooks"}, hook_event("Stop"));
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "{\"error\":\"Cannot safely open hook file: " + c.reason + "\"}\n");
        struct stat after {};
        ASSERT_EQ(::lstat(state_file.c_str(), &after), 0);
        // The same inode means that the entry was not replaced by a new file, and the same mode
        // that it was not opened up to get past the error.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        // Changing a mode without following links can fail for a link, depending on the system.
        // The overload with an error code takes that without throwing, and the entry is removed
        // next anyway.
        std::error_code not_for_links;
        fs::permissions(state_file, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, not_for_links);
        fs::remove_all(state_file);
    }
}

// Takes the lock a hook run needs and checks that the run ends with an error instead of waiting
// for ever or writing without it.
TEST_F(BinaryTest, AHeldStateFileMakesTheRunGiveUp) {
    // This run creates the state file; the open below has no O_CREAT and relies on it.
    ASSERT_EQ(run({"hooks"}, hook_event("Stop")).exit_code, 0);
    const int holder = ::open((hooks_folder / "sess-1.json").c_str(), O_RDWR | O_CLOEXEC);
    // An flock lock belongs to the open file description, so the child's own open of the same file
    // conflicts with it. LOCK_NB makes the test fail at once rather than hang if the lock is
    // already taken.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    // A PermissionRequest is sent because it would leave a pending entry if it got through; the
    // empty list at the end shows that it did not.
    const auto result = run({"hooks"}, hook_event("PermissionRequest", ",\"tool_name\":\"Bash\""));
    ::close(holder);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "{\"error\":\"Hook state is busy or cannot be locked\"}\n");
    EXPECT_TRUE(state().pending.empty());
}

TEST_F(BinaryTest, UsageBridgeRecordsAndPrintsItsLine) {
    const auto result = run({"usage-bridge"}, STATUS_INPUT);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "Claude Code · 5h 24% · 7d 3% · spend 10%\n");
    const auto snapshot =
        json::parse_value(read_file(config / "orvane" / "subscription-usage.json"), json::Duplicates::Fail).value();
    EXPECT_EQ(snapshot["rate_limits"].size(), 3u);
    EXPECT_EQ(snapshot["schemaVersion"], 1);

    const auto none = run({"usage-bridge"}, "{\"session_id\":\"x\"}");
    EXPECT_EQ(none.out, "Claude Code · usage unavailable\n");

    // Valid JSON of the wrong kind: the message differs from a parse error because the text itself
    // was read.
    const auto array = run({"usage-bridge"}, "[1]");
    EXPECT_EQ(array.exit_code, 1);
    EXPECT_EQ(array.out, "");
    EXPECT_EQ(array.err, "{\"error\":\"Expected status-line object\"}\n");

    // 1024 * 1024 + 1 is 1048577 bytes, the first size beyond the limit.
    const auto big = run({"usage-bridge"}, std::string(1024 * 1024 + 1, ' '));
    EXPECT_EQ(big.err, "{\"error\":\"Status-line input exceeds 1 MiB\"}\n");
}

// Claude Code is JavaScript, which writes whole numbers below 1e21 in plain digits: a tool input,
// a status-line input or the settings may hold an integer beyond 64 bits, read as a double.
TEST_F(BinaryTest, InputsHoldingIntegersBeyond64BitsAreRead) {
    // The first number is above the unsigned 64-bit maximum of about 1.8e19 and the second is
    // below the signed minimum of about -9.2e18. The third has 21 digits and lies just under 1e21,
    // near the end of the range written in plain digits.
    for (const std::string number : {"20000000000000000000", "-20000000000000000000", "999999999999999900000"}) {
        SCOPED_TRACE(number);
        // Each number starts from an empty folder, so the install has hooks to add and the count
        // of pending prompts begins at zero.
        fs::remove_all(config);
        write_file(settings, "{\"feedbackSurveyState\":{\"lastShownTime\":" + number + "}}");
        const auto install = run({"hooks", "--install"});
        ASSERT_EQ(install.exit_code, 0) << install.err;
        EXPECT_TRUE(installed(json::parse_value(read_file(settings), json::Duplicates::Fail).value()));

        // No transcript exists in this test, so the request is recorded without one to look the
        // call up in.
        const auto request = run({"hooks"}, hook_event("PermissionRequest", ",\"tool_name\":\"mcp__bank__pay\","
                                                                            "\"tool_input\":{\"amount\":" + number + "}"));
        ASSERT_EQ(request.exit_code, 0) << request.err;
        ASSERT_EQ(state().pending.size(), 1u);
        EXPECT_EQ(state().pending[0].tool_name, "mcp__bank__pay");
        // Called in the test process rather than in the binary; the fixture set the same
        // environment variables there.
        EXPECT_TRUE(session_state("sess-1").has_value()) << "the settings holding the number still read";

        std::string input = STATUS_INPUT;
        // Offset 1 is right behind the opening brace. The inserted member ends with a comma, so
        // the result reads `{"cost":{...},"session_id":...` and stays valid.
        input.insert(1, "\"cost\":{\"total_lines_added\":" + number + "},");
        const auto status = run({"usage-bridge"}, input);
        EXPECT_EQ(status.exit_code, 0) << status.err;
        EXPECT_EQ(status.out, "Claude Code · 5h 24% · 7d 3% · spend 10%\n");
    }
}

// In this mode standard output belongs to the next command in the pipe, so it carries the input
// bytes and not the bridge's own line.
TEST_F(BinaryTest, PassthroughForwardsTheInputUnchanged) {
    const auto result = run({"usage-bridge", "--passthrough"}, STATUS_INPUT);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, STATUS_INPUT);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::exists(config / "orvane" / "subscription-usage.json"));

    // Even input the bridge rejects is forwarded with exit code 0, so the user's status line still
    // gets it. The error is plain text on standard error here, not the JSON document of the other
    // mode. The space and the newline in the input show that the bytes are passed on and not
    // written anew.
    const auto failed = run({"usage-bridge", "--passthrough"}, "[1, 2]\n");
    EXPECT_EQ(failed.exit_code, 0);
    EXPECT_EQ(failed.out, "[1, 2]\n");
    EXPECT_EQ(failed.err, "orvane: Expected status-line object\n");
}

TEST_F(BinaryTest, UsageBridgeInstallWrapsTheStatusLine) {
    write_file(settings, USER_SETTINGS);
    const auto install = run({"usage-bridge", "--install"});
    ASSERT_EQ(install.exit_code, 0) << install.err;
    EXPECT_TRUE(install.out.starts_with("Claude usage bridge enabled. Previous settings backup: ")) << install.out;
    const auto value = json::parse_value(read_file(settings), json::Duplicates::Fail).value();
    // The user's command runs in a subshell that reads the forwarded input. It stands on a line of
    // its own, so a command ending in a shell comment cannot swallow the closing parenthesis.
    EXPECT_EQ(value["statusLine"]["command"], "'" + fs::canonical(ORVANE_BINARY).string() +
                                                  "' usage-bridge --passthrough | (\n~/.claude/statusline.sh\n)");
    // A second install must recognise its own wrapper; wrapping again would run the bridge twice
    // for each status line.
    EXPECT_EQ(run({"usage-bridge", "--install"}).out, "Claude usage bridge is already enabled\n");
}

}  // namespace
}  // namespace orvane::claude::hooks
