// Hook state files, safe opening, settings reading, hook recognition and session_state.

#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "claude/hooks.hpp"
#include "hooks_fixture.hpp"

namespace orvane::claude::hooks {
namespace {

using namespace orvane::hooks_testing;
namespace json = support::json;
using support::safe_open::bounded_read;
using support::safe_open::safe_directory;
using support::safe_open::safe_file;

using StateTest = ConfigTest;

// The quoted path, one blank and the word hooks: exactly what bridge_command gives for
// /opt/tools/orvane.
const std::string OURS = "'/opt/tools/orvane' hooks";

// Exactly these three members make an entry that is_bridge_hook accepts. The tests below start
// from it and add, change or remove one.
json::Value bridge_entry(const std::string& command) {
    return json::Value{{"async", true}, {"command", command}, {"type", "command"}};
}

// Wraps one entry in the nesting that installed looks through: "hooks", then "PermissionRequest",
// then a list of groups, each with its own "hooks" list.
json::Value settings_with(const json::Value& entry) {
    return json::Value{{"hooks", {{"PermissionRequest", json::Value::array({{{"hooks", json::Value::array({entry})}}})}}}};
}

TEST(StateFormat, WritesCompactInDeclaredOrderAndReadsItBack) {
    HookSessionState state;
    // Empty lists are written out, not left away.
    EXPECT_EQ(write_state(state), "{\"pending\":[],\"resolved\":[]}");
    state.pending.push_back({"agent-1", "Bash", 1700000000123, "toolu_1"});
    // The second record takes the edge values: both optional ids absent, an empty tool name and a
    // negative time. Absent ids are left out of the text instead of being written as null, and
    // reading it back must still give an equal state.
    state.resolved.push_back({std::nullopt, "", -5, std::nullopt});
    const std::string text = write_state(state);
    EXPECT_EQ(text,
              "{\"pending\":[{\"agentId\":\"agent-1\",\"toolName\":\"Bash\",\"requestedAt\":1700000000123,"
              "\"toolUseId\":\"toolu_1\"}],\"resolved\":[{\"toolName\":\"\",\"requestedAt\":-5}]}");
    EXPECT_EQ(parse_state(text), state);
}

TEST(StateFormat, ReadingRules) {
    // No expected value means that the whole text is refused. One bad entry is not skipped to save
    // the others.
    struct Case {
        std::string bytes;
        std::optional<HookSessionState> expected;
    };
    const HookSessionState empty;
    HookSessionState one;
    one.pending.push_back({std::nullopt, "Bash", 7, std::nullopt});
    // Unknown members are ignored, even when repeated, and null stands for an absent optional id.
    // A known member that is repeated, missing where required or of the wrong kind refuses the
    // text. The time must be written as an integer that fits 64 signed bits: 7.0 is refused for
    // its form, and 9223372036854775808 is one above the largest value.
    const std::vector<Case> cases{
        {"{\"pending\":[]}", empty},
        {"{}", empty},
        {"{\"pending\":[{\"toolName\":\"Bash\",\"requestedAt\":7,\"agentId\":null,\"toolUseId\":null,\"x\":[1]}],"
         "\"other\":1,\"other\":2}",
         one},
        {"", std::nullopt},
        {"[]", std::nullopt},
        {"{\"pending\":null}", std::nullopt},
        {"{\"pending\":[],\"pending\":[]}", std::nullopt},
        {"{\"pending\":[{\"requestedAt\":7}]}", std::nullopt},
        {"{\"pending\":[{\"toolName\":\"Bash\"}]}", std::nullopt},
        {"{\"pending\":[{\"toolName\":\"Bash\",\"requestedAt\":1.5}]}", std::nullopt},
        {"{\"pending\":[{\"toolName\":\"Bash\",\"requestedAt\":7.0}]}", std::nullopt},
        {"{\"pending\":[{\"toolName\":\"Bash\",\"requestedAt\":9223372036854775808}]}", std::nullopt},
        {"{\"pending\":[{\"toolName\":\"Bash\",\"requestedAt\":7,\"toolName\":\"Read\"}]}", std::nullopt},
        {"{\"pending\":[{\"toolName\":1,\"requestedAt\":7}]}", std::nullopt},
        {"{\"pending\":[\"x\"]}", std::nullopt},
        {"{\"pending\":[]} {}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_state(c.bytes), c.expected) << c.bytes;
}

TEST(StatePath, AcceptsOnlyShortPlainIds) {
    const fs::path folder = "/x/hooks";
    EXPECT_EQ(state_path(folder, "abc-DEF_123"), fs::path("/x/hooks/abc-DEF_123.json"));
    EXPECT_TRUE(state_path(folder, std::string(128, 'a')).has_value());
    // 129 is one over the longest id accepted above. A dot or a slash could lead to another name
    // or folder, and the two bytes C3 A9 are a letter outside ASCII. The last id is built with its
    // length, because without it the text would end at the null byte and be the valid id "a".
    for (const std::string& id : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a/b"),
                                 std::string(".."), std::string("a b"), std::string("\xC3\xA9"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(state_path(folder, id).has_value()) << id;
    }
}

TEST_F(StateTest, SafeDirectoryWalksWithoutFollowingLinksAndCreatesWith0700) {
    // Without create, a missing folder gives the same message as a link, so callers can't tell the
    // two apart by the text.
    EXPECT_EQ(safe_directory(config / "orvane" / "hooks", false).error(), "Hook directory must contain no symlinks");
    ASSERT_TRUE(safe_directory(config / "orvane" / "hooks", true).has_value());
    // The walk makes each missing level itself, and each gets 0700, not just the last one.
    EXPECT_EQ(mode_of(config), 0700u);
    EXPECT_EQ(mode_of(config / "orvane"), 0700u);
    EXPECT_EQ(mode_of(hooks_folder), 0700u);
    EXPECT_TRUE(safe_directory(hooks_folder, false).has_value());
    // Parts that are "." and a slash at the end add no step to the walk.
    EXPECT_TRUE(safe_directory(config / "." / "orvane/./hooks/", false).has_value());

    // A link anywhere on the path is refused, with or without create.
    fs::create_directory_symlink(config, tmp / "linked");
    EXPECT_EQ(safe_directory(tmp / "linked" / "orvane", false).error(), "Hook directory must contain no symlinks");
    EXPECT_EQ(safe_directory(tmp / "linked" / "new", true).error(), "Hook directory must contain no symlinks");
    // The path ran through the link, so a create that followed it would have left "new" in the
    // real folder.
    EXPECT_FALSE(fs::exists(config / "new"));

    write_file(tmp / "file", "x");
    EXPECT_EQ(safe_directory(tmp / "file", false).error(), "Hook directory must contain no symlinks");
    EXPECT_EQ(safe_directory(tmp / "file" / "below", true).error(), "Hook directory must contain no symlinks");
    // A ".." is refused for its form, even though this path leads to a folder that exists.
    EXPECT_EQ(safe_directory(config / ".." / "config", false).error(), "Invalid directory path");
    // The length of 8 keeps the null byte in the path. A system call would stop there and see only
    // /tmp/a.
    EXPECT_EQ(safe_directory(fs::path(std::string("/tmp/a\0b", 8)), false).error(), "Invalid directory component");
}

TEST_F(StateTest, SafeDirectoryJoinsARelativePathToTheCurrentFolder) {
    // The current folder belongs to the whole process. It is put back before the results are
    // checked, so a failed check can't leave later tests in the wrong place.
    const fs::path before = fs::current_path();
    fs::current_path(tmp.path());
    auto relative = safe_directory("home", false);
    auto created = safe_directory("made/here", true);
    fs::current_path(before);
    EXPECT_TRUE(relative.has_value());
    EXPECT_TRUE(created.has_value());
    EXPECT_TRUE(fs::is_directory(tmp / "made" / "here"));
}

TEST_F(StateTest, SafeFileAcceptsOnlyRegularFilesWithOneLink) {
    fs::create_directories(hooks_folder);
    // The folder is held open, and the names below are opened inside it without walking the path
    // again.
    auto folder = safe_directory(hooks_folder, false).value();

    EXPECT_EQ(safe_file(folder, "missing.json", false).error(), "Cannot safely open hook file: No such file or directory");
    ASSERT_TRUE(safe_file(folder, "new.json", true).has_value());
    EXPECT_EQ(mode_of(hooks_folder / "new.json"), 0600u);
    EXPECT_EQ(fs::file_size(hooks_folder / "new.json"), 0u);

    // Create never truncates.
    write_file(hooks_folder / "kept.json", "content");
    // Opened with create set although the file exists: its content has to survive.
    auto kept = safe_file(folder, "kept.json", true).value();
    EXPECT_EQ(bounded_read(kept, 100).value(), "content");

    fs::create_symlink(hooks_folder / "kept.json", hooks_folder / "link.json");
    // This is the system's text for ELOOP, which an open that refuses links reports even for a
    // single link.
    EXPECT_EQ(safe_file(folder, "link.json", false).error(), "Cannot safely open hook file: Too many levels of symbolic links");
    EXPECT_EQ(safe_file(folder, "link.json", true).error(), "Cannot safely open hook file: Too many levels of symbolic links");

    // The second name raises the link count of kept.json to 2, so the very file that was accepted
    // above is now refused under its own name.
    fs::create_hard_link(hooks_folder / "kept.json", hooks_folder / "second.json");
    EXPECT_EQ(safe_file(folder, "kept.json", false).error(), "Hook file must be regular and have one link");

    // No process writes to this pipe, so an open that waits for a writer would hang here.
    ASSERT_EQ(::mkfifo((hooks_folder / "pipe.json").c_str(), 0600), 0);
    EXPECT_EQ(safe_file(folder, "pipe.json", false).error(), "Hook file must be regular and have one link");
    fs::create_directory(hooks_folder / "dir.json");
    EXPECT_EQ(safe_file(folder, "dir.json", false).error(), "Hook file must be regular and have one link");
    EXPECT_EQ(safe_file(folder, std::string("a\0b", 3), false).error(), "Invalid file name");
}

TEST_F(StateTest, BoundedReadRefusesMoreThanTheLimit) {
    fs::create_directories(hooks_folder);
    auto folder = safe_directory(hooks_folder, false).value();
    write_file(hooks_folder / "f", std::string(100, 'x'));
    // The limit is inclusive: 100 bytes pass a limit of 100. With 99 the read fails as a whole
    // instead of giving the first 99 bytes.
    EXPECT_EQ(bounded_read(safe_file(folder, "f", false).value(), 100).value(), std::string(100, 'x'));
    EXPECT_EQ(bounded_read(safe_file(folder, "f", false).value(), 99).error(), "Hook file exceeds size limit");
    write_file(hooks_folder / "empty", "");
    // An empty file is a valid result, even with a limit of 0.
    EXPECT_EQ(bounded_read(safe_file(folder, "empty", false).value(), 0).value(), "");
}

// Settings are read as Claude Code reads them: through links of every kind, but only a regular
// file, never blocking, and within the size bound. (What edits them refuses links: settings_test.)
TEST_F(StateTest, ReadSettingsFollowsLinksWithinItsBounds) {
    write_file(config / "settings.json", "{\"a\":1}");
    fs::create_directories(tmp / "dotfiles");
    write_file(tmp / "dotfiles" / "real.json", "{\"b\":2}");
    fs::create_symlink(tmp / "dotfiles" / "real.json", config / "link.json");
    // A relative target is resolved from the folder that holds the link, so "../dotfiles" leads
    // from config to the sibling folder.
    fs::create_symlink("../dotfiles/real.json", config / "relative.json");
    // Two links in a row: chained.json leads to link.json, and that leads to real.json.
    fs::create_symlink(config / "link.json", config / "chained.json");
    fs::create_hard_link(tmp / "dotfiles" / "real.json", config / "hard.json");
    fs::create_directory_symlink(config, tmp / "linked");
    // With this link, the path through linked-home to link.json meets a link in its middle and
    // another at its end.
    fs::create_directory_symlink(tmp.path(), tmp / "linked-home");
    fs::create_symlink(tmp / "missing.json", config / "dangling.json");
    ASSERT_EQ(::mkfifo((config / "pipe.json").c_str(), 0600), 0);
    fs::create_symlink(config / "pipe.json", config / "to-pipe.json");
    // This device gives bytes without end, so it must be refused by its type and not by reading
    // until the limit.
    fs::create_symlink("/dev/zero", config / "device.json");
    fs::create_directory(config / "folder.json");
    // One byte over the limit. The file is written again further down with exactly the limit, to
    // check both sides of the border.
    write_file(config / "big.json", std::string(SETTINGS_FILE_LIMIT + 1, ' '));
    fs::create_symlink(config / "big.json", config / "to-big.json");

    struct Case {
        fs::path path;
        tl::expected<std::string, std::string> expected;
    };
    const auto error = [](const char* message) { return tl::make_unexpected(std::string(message)); };
    const std::vector<Case> cases{
        {config / "settings.json", "{\"a\":1}"},
        {config / "link.json", "{\"b\":2}"},
        {config / "relative.json", "{\"b\":2}"},
        {config / "chained.json", "{\"b\":2}"},
        {config / "hard.json", "{\"b\":2}"},
        {tmp / "linked" / "settings.json", "{\"a\":1}"},
        {tmp / "linked-home" / "config" / "link.json", "{\"b\":2}"},
        {config / "missing.json", error("No such file or directory")},
        {config / "dangling.json", error("No such file or directory")},
        {config / "pipe.json", error("not a regular file")},
        {config / "to-pipe.json", error("not a regular file")},
        {config / "device.json", error("not a regular file")},
        {config / "folder.json", error("Is a directory")},
        {config / "to-big.json", tl::make_unexpected("larger than " + std::to_string(SETTINGS_FILE_LIMIT) + " bytes")},
        {"/", error("Invalid settings path")},
        {"", error("Invalid settings path")},
        {config / "..", error("Invalid settings path")},
    };
    // Both outcomes become text, so a failed comparison prints something readable. The two
    // prefixes keep content apart from an error that happens to have the same words.
    const auto shown = [](const tl::expected<std::string, std::string>& read) {
        return read ? "bytes " + *read : "error " + read.error();
    };
    for (const auto& c : cases) EXPECT_EQ(shown(read_settings(c.path)), shown(c.expected)) << c.path;

    write_file(config / "big.json", std::string(SETTINGS_FILE_LIMIT, ' '));
    // The same link now leads to a file of exactly the limit, which is still read whole.
    EXPECT_EQ(read_settings(config / "to-big.json").value().size(), SETTINGS_FILE_LIMIT);
    // Reading took nothing away from the refusals of what writes hook files.
    auto folder = safe_directory(config, false).value();
    // The links that read_settings has just followed are still refused when the file is opened for
    // hook state.
    EXPECT_EQ(safe_file(folder, "link.json", true).error(), "Cannot safely open hook file: Too many levels of symbolic links");
    EXPECT_EQ(safe_file(folder, "hard.json", true).error(), "Hook file must be regular and have one link");
    EXPECT_EQ(safe_directory(tmp / "linked" / "orvane", true).error(), "Hook directory must contain no symlinks");
}

TEST(BridgeCommand, QuotesTheExecutable) {
    EXPECT_EQ(bridge_command("/opt/tools/orvane").value(), OURS);
    EXPECT_EQ(bridge_command("/opt/it's/orvane").value(), "'/opt/it'\\''s/orvane' hooks");
    // The byte FF can't occur in UTF-8, so this path has no valid text to put into JSON.
    EXPECT_EQ(bridge_command("/opt/\xFF/orvane").error(), "Invalid executable path");
}

TEST(IsBridgeHook, RecognisesOnlyTheExactEntryForAnAbsoluteOrvane) {
    // Accepted are commands of the form that bridge_command writes, for any absolute path that
    // ends in orvane. The path need not be that of the running program, so an entry from another
    // copy is recognised too.
    EXPECT_TRUE(is_bridge_hook(bridge_entry(OURS)));
    EXPECT_TRUE(is_bridge_hook(bridge_entry("'/opt/it'\\''s/orvane' hooks")));
    EXPECT_TRUE(is_bridge_hook(bridge_entry("'/other/copy/orvane' hooks")));

    // A shell would run the same program for some of these, such as the unquoted one or the one
    // with the quote in double quotes. They are refused because the text must match the written
    // form exactly. In the last one a single quote would have to both open and close the path.
    for (const std::string command : {
             "'orvane' hooks",                  // relative
             "'bin/orvane' hooks",              // relative
             "'/opt/tools/orvane2' hooks",      // another name
             "'/opt/tools/orvane'  hooks",      // two spaces
             "'/opt/tools/orvane' hooks ",      // trailing blank
             "/opt/tools/orvane hooks",         // unquoted
             "'/opt/it'\"'\"'s/orvane' hooks",  // quote written differently
             "'/opt/it's/orvane' hooks",        // quote not escaped
             "'/opt/tools/orvane' list",
             "' hooks",
         }) {
        EXPECT_FALSE(is_bridge_hook(bridge_entry(command))) << command;
    }
    json::Value extra = bridge_entry(OURS);
    // One more member is enough to refuse the entry, although the three expected ones are right.
    extra["timeout"] = 5;
    EXPECT_FALSE(is_bridge_hook(extra));
    json::Value sync = bridge_entry(OURS);
    sync["async"] = false;
    EXPECT_FALSE(is_bridge_hook(sync));
    json::Value missing = bridge_entry(OURS);
    missing.erase("type");
    EXPECT_FALSE(is_bridge_hook(missing));
    // The right command as a bare string is not an entry; it has to be an object.
    EXPECT_FALSE(is_bridge_hook(json::Value(OURS)));
}

TEST(Installed, LooksOnlyAtPermissionRequest) {
    EXPECT_TRUE(installed(settings_with(bridge_entry(OURS))));

    json::Value disabled = settings_with(bridge_entry(OURS));
    disabled["disableAllHooks"] = true;
    EXPECT_FALSE(installed(disabled));
    // Only the boolean true turns the hooks off. The string "true" has no effect, so the entry
    // counts as installed.
    disabled["disableAllHooks"] = "true";
    EXPECT_TRUE(installed(disabled));

    // Ours under every other event, but not under PermissionRequest.
    json::Value elsewhere = json::Value::object();
    // Fills each event but one with a valid entry, so the answer below can only come from the
    // event that was left out.
    for (auto event : HOOK_EVENTS) {
        if (event != "PermissionRequest") {
            elsewhere["hooks"][std::string(event)] = json::Value::array({{{"hooks", json::Value::array({bridge_entry(OURS)})}}});
        }
    }
    EXPECT_FALSE(installed(elsewhere));
    // The reverse case: the right event, with an entry that an extra member makes foreign.
    json::Value foreign = bridge_entry(OURS);
    foreign["timeout"] = 1;
    EXPECT_FALSE(installed(settings_with(foreign)));
    EXPECT_FALSE(installed(json::Value::array()));
    EXPECT_FALSE(installed(json::Value{{"hooks", {{"PermissionRequest", json::Value::array()}}}}));
}

// Writes raw bytes into the configuration folder, so a test can put in broken text as easily as
// valid text. session_state needs both files: settings with the bridge entry and a state file for
// the id.
class SessionStateTest : public ConfigTest {
protected:
    void install_settings(const std::string& bytes) { write_file(config / "settings.json", bytes); }
    void write_state_file(const std::string& id, const std::string& bytes) {
        // The fixture leaves this folder to be made here; without it the write would have no place
        // to go.
        fs::create_directories(hooks_folder);
        write_file(hooks_folder / (id + ".json"), bytes);
    }
    const std::string installed_settings = json::write(settings_with(bridge_entry(OURS)));
    const std::string one_pending =
        "{\"pending\":[{\"toolName\":\"Bash\",\"requestedAt\":1,\"toolUseId\":\"toolu_1\"}],\"resolved\":[]}";
};

TEST_F(SessionStateTest, PresentOnlyWhenInstalledAndReadable) {
    // The state file is there from the start, so the first absent result is due to the settings
    // alone.
    write_state_file("s1", one_pending);
    EXPECT_FALSE(session_state("s1").has_value());  // no settings file

    install_settings(installed_settings);
    const auto state = session_state("s1");
    ASSERT_TRUE(state.has_value());
    ASSERT_EQ(state->pending.size(), 1u);
    EXPECT_EQ(state->pending[0].tool_use_id, "toolu_1");
    EXPECT_FALSE(session_state("missing").has_value());
    // The file s1.json exists, but an id with a dot is refused before it can name one.
    EXPECT_FALSE(session_state("s1.json").has_value());
    EXPECT_FALSE(session_state(std::string(129, 'a')).has_value());

    // Changed bytes are parsed again: invalid settings, an array, disabled hooks.
    for (const std::string& settings : {std::string("{"), std::string("[]"),
                                       installed_settings.substr(0, installed_settings.size() - 1) +
                                           ",\"disableAllHooks\":true}"}) {
        // The third text drops the closing brace of the valid settings and adds the new member and
        // a brace in its place. The bridge entry is still in it, so only the switch turns the
        // result.
        install_settings(settings);
        // Asked twice because a repeated call may find something remembered from the first; the
        // answer must not change.
        EXPECT_FALSE(session_state("s1").has_value()) << settings;
        EXPECT_FALSE(session_state("s1").has_value()) << settings;
    }
    install_settings(installed_settings);
    // The first valid bytes are back, and so is the state: the failures in between have left no
    // lasting mark.
    EXPECT_TRUE(session_state("s1").has_value());
}

TEST_F(SessionStateTest, UnreadableStateFilesAreAbsent) {
    install_settings(installed_settings);
    std::string resolved_257 = "{\"resolved\":[";
    // The comma goes before each entry but the first. Each entry is valid taken singly, since an
    // empty tool name is allowed.
    for (int i = 0; i < 257; ++i) resolved_257 += std::string(i ? "," : "") + "{\"toolName\":\"\",\"requestedAt\":1}";
    resolved_257 += "]}";
    for (const std::string& bytes : {std::string(""), std::string("not json"), resolved_257,
                                    std::string("{\"pending\":[{\"toolName\":\"Bash\"}]}"),
                                    std::string(STATE_FILE_LIMIT + 1, ' ')}) {
        write_state_file("s1", bytes);
        // Prints only the start of the text, because one case is longer than the file limit.
        EXPECT_FALSE(session_state("s1").has_value()) << bytes.substr(0, 40);
    }
    write_state_file("s1", "{\"pending\":[]}");
    // The missing "resolved" list is read as empty, so the result is present and equal to a
    // default state. An empty state and an absent one are different answers.
    EXPECT_EQ(session_state("s1"), HookSessionState{});

    // The second name lies outside the hooks folder, yet it raises the file's link count to 2, and
    // that is what the check looks at.
    fs::create_hard_link(hooks_folder / "s1.json", tmp / "second-link");
    EXPECT_FALSE(session_state("s1").has_value());
    // Removing it brings the count back to one, so the next refusal is due to the symbolic link
    // alone.
    fs::remove(tmp / "second-link");
    fs::rename(hooks_folder / "s1.json", tmp / "elsewhere.json");
    fs::create_symlink(tmp / "elsewhere.json", hooks_folder / "s1.json");
    EXPECT_FALSE(session_state("s1").has_value());
}

TEST_F(SessionStateTest, AConfigFolderReachedThroughALinkIsRefused) {
    install_settings(installed_settings);
    write_state_file("s1", one_pending);
    fs::create_directory_symlink(config, tmp / "linked-config");
    // The files are the ones that give a state under the real path. Settings may be read through a
    // linked folder, but the walk to the hooks folder refuses the link.
    ScopedEnv linked("CLAUDE_CONFIG_DIR", (tmp / "linked-config").string());
    EXPECT_FALSE(session_state("s1").has_value());
}

TEST_F(SessionStateTest, AFileHeldByAWriterIsAbsentAtOnce) {
    install_settings(installed_settings);
    write_state_file("s1", one_pending);
    // A flock lock belongs to the open file, not to the process. A lock taken through this
    // descriptor therefore conflicts with the one the reader asks for, although both are in the
    // same process.
    const int writer = ::open((hooks_folder / "s1.json").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
    // This thread holds the lock, so a read that waited for it would never come back.
    EXPECT_FALSE(read_state_in(hooks_folder, "s1").has_value());
    ::close(writer);
    // Closing the only descriptor released the lock, and the same file can be read again.
    EXPECT_TRUE(read_state_in(hooks_folder, "s1").has_value());

    // Readers share: another reader's lock does not hide the file.
    const int reader = ::open((hooks_folder / "s1.json").c_str(), O_RDONLY | O_CLOEXEC);
    // A shared lock goes together with other shared locks, so this succeeds for the reader and for
    // the read below.
    ASSERT_EQ(::flock(reader, LOCK_SH | LOCK_NB), 0);
    EXPECT_TRUE(read_state_in(hooks_folder, "s1").has_value());
    ::close(reader);
}

TEST_F(SessionStateTest, TheInstalledCacheHoldsTheLastBytesRead) {
    install_settings(installed_settings);
    write_state_file("s1", one_pending);
    // This call fills the cache that is looked into next.
    ASSERT_TRUE(session_state("s1").has_value());
    {
        // The mutex stays held over the session_state call in this block. The call has to find the
        // answer without the cache, since waiting for it would never end. The block then frees the
        // mutex for the calls that follow.
        std::lock_guard lock(INSTALLED_CACHE.mutex);
        ASSERT_TRUE(INSTALLED_CACHE.entry.has_value());
        EXPECT_EQ(INSTALLED_CACHE.entry->path, config / "settings.json");
        EXPECT_EQ(INSTALLED_CACHE.entry->bytes, installed_settings);
        EXPECT_TRUE(INSTALLED_CACHE.entry->installed);
        // A busy cache is passed by, not waited for.
        EXPECT_TRUE(session_state("s1").has_value());
    }
    // Invalid settings are never remembered.
    install_settings("{");
    EXPECT_FALSE(session_state("s1").has_value());
    std::lock_guard lock(INSTALLED_CACHE.mutex);
    // The entry still has the bytes of the last valid settings, not the broken ones just read.
    EXPECT_EQ(INSTALLED_CACHE.entry->bytes, installed_settings);
}

// ---- one pass over the sessions ----------------------------------------------------------------

using support::safe_open::FolderPass;

// The count includes the descriptor that the listing itself opens. That one is in each count, so
// only the difference between two counts means something.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Asks the open descriptor, so the answer stays with the folder that was opened, even after its
// path leads elsewhere.
std::uint64_t inode_of(const support::cache::File& file) {
    struct stat st {};
    EXPECT_EQ(::fstat(file.fd(), &st), 0);
    return st.st_ino;
}

// Asks for what the path leads to now, and follows links on the way.
std::uint64_t inode_at(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
}

TEST_F(StateTest, APassRefusesLinksAsAWalkDoesAndForgetsItsFoldersWhenItEnds) {
    fs::create_directories(hooks_folder);
    fs::create_directory_symlink(config, tmp / "linked");
    write_file(tmp / "file", "x");
    // Taken after the set-up and before the pass, as the number that must be reached again at the
    // end.
    const std::size_t before = open_descriptors();
    {
        const FolderPass pass;
        // The walks of the pass give what a walk without one gives, the second time too.
        for (int round = 0; round < 2; ++round) {
            // The second round is the one that can meet folders kept from the first.
            EXPECT_TRUE(safe_directory(hooks_folder, false).has_value());
            EXPECT_TRUE(safe_directory(config / "." / "orvane/./hooks/", false).has_value());
            EXPECT_EQ(safe_directory(tmp / "linked" / "orvane", false).error(), "Hook directory must contain no symlinks");
            EXPECT_EQ(safe_directory(tmp / "file", false).error(), "Hook directory must contain no symlinks");
            EXPECT_EQ(safe_directory(config / "missing" / "below", false).error(),
                      "Hook directory must contain no symlinks");
            EXPECT_EQ(safe_directory(config / ".." / "config", false).error(), "Invalid directory path");
        }
        // What a walk that creates makes is seen by the walks after it.
        ASSERT_TRUE(safe_directory(config / "missing" / "below", true).has_value());
        // This path failed in both rounds, so a pass that remembered the failure would give it
        // again here.
        EXPECT_TRUE(safe_directory(config / "missing" / "below", false).has_value());
        // The pass holds folders open while it lives; this is what lets later walks start from
        // them.
        EXPECT_GT(open_descriptors(), before);
    }
    // The end of the pass has closed everything it held.
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(StateTest, AFolderReplacedByALinkDuringAPassIsNeverFollowed) {
    fs::create_directories(hooks_folder);
    // Has the same orvane/hooks folders as the configuration, so following the link would succeed
    // without an error. Only the inode can tell which folder was reached.
    const fs::path elsewhere = tmp / "elsewhere" / "orvane" / "hooks";
    fs::create_directories(elsewhere);
    std::uint64_t first = 0;
    {
        const FolderPass pass;
        // Only the number is kept; the opened folder is released at the end of this statement.
        // What keeps the walk below in the old folder is the pass.
        first = inode_of(safe_directory(hooks_folder, false).value());
        // The configuration folder moves away and a link to another folder takes its place.
        fs::rename(config, tmp / "moved");
        fs::create_directory_symlink(tmp / "elsewhere", config);
        // The pass goes on in the folder it opened, never through the link.
        const auto again = safe_directory(hooks_folder, false);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(inode_of(*again), first);
        // Both folders exist at this point, so two different inodes prove two different folders.
        EXPECT_NE(inode_of(*again), inode_at(elsewhere));
    }
    // The next pass walks anew and meets the link.
    const FolderPass next;
    // Same path, other result: what the earlier pass had kept ended with it, so this walk starts
    // at the top and finds the link.
    EXPECT_EQ(safe_directory(hooks_folder, false).error(), "Hook directory must contain no symlinks");
}

TEST_F(StateTest, APassReadsASettingsFileOnceAndTheNextOneAnew) {
    write_file(config / "settings.json", "{\"a\":1}");
    {
        const FolderPass pass;
        EXPECT_EQ(read_settings(config / "settings.json").value(), "{\"a\":1}");
        write_file(config / "settings.json", "{\"a\":2}");
        // The file already holds the new bytes. Within a pass the first read counts, so all who
        // ask get the same settings.
        EXPECT_EQ(read_settings(config / "settings.json").value(), "{\"a\":1}");
        // A file that was missing stays missing for the pass.
        EXPECT_EQ(read_settings(config / "settings.local.json").error(), "No such file or directory");
        write_file(config / "settings.local.json", "{}");
        // The error is kept just like content, even though the file exists by now.
        EXPECT_EQ(read_settings(config / "settings.local.json").error(), "No such file or directory");
    }
    const FolderPass next;
    // Both answers change with the new pass: the second content of one file, and the file that was
    // missing before.
    EXPECT_EQ(read_settings(config / "settings.json").value(), "{\"a\":2}");
    EXPECT_EQ(read_settings(config / "settings.local.json").value(), "{}");
}

TEST_F(StateTest, APassWithMoreFoldersThanItKeepsWalksTheRestAsUsual) {
    const std::size_t before = open_descriptors();
    {
        const FolderPass pass;
        for (int round = 0; round < 2; ++round) {
            // The 300 folders are walked twice, so the second round meets folders the pass has
            // kept as well as ones it had no room for.
            for (int i = 0; i < 300; ++i) {
                const fs::path folder = tmp / "many" / std::to_string(i);
                // Made in the first round only; the second round walks folders that already exist.
                if (round == 0) fs::create_directories(folder);
                EXPECT_TRUE(safe_directory(folder, false).has_value()) << folder;
            }
        }
    }
    // Folders beyond what the pass keeps must be closed too, or the count would stay higher than
    // before.
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace orvane::claude::hooks
