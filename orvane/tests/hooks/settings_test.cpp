// The configuration folder, shell quoting, the atomic writer and the safe settings update.

#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "claude/usage.hpp"
#include "hooks_fixture.hpp"

namespace orvane::claude::usage {
namespace {

using namespace orvane::hooks_testing;
namespace json = support::json;

using SettingsTest = ConfigTest;

// The returned function owns copies of the key and the value, so it can outlive the arguments and
// run more than once. It edits the settings it was passed by value and hands back the whole
// document: an existing key is overwritten and the other keys stay.
SettingsChange set_key(std::string key, json::Value value) {
    return [key, value](json::Value settings) -> tl::expected<json::Value, std::string> {
        settings[key] = value;
        return settings;
    };
}

// Gives back what it was given, so an update with it has nothing to write and ends as Unchanged.
const SettingsChange identity = [](json::Value settings) -> tl::expected<json::Value, std::string> {
    return settings;
};

// Matches by prefix because the rest of a backup's name is random. Other names, such as the lock
// file, are left out.
std::vector<std::string> backups_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& name : names_in(folder)) {
        if (name.starts_with("settings.orvane-backup-")) out.push_back(name);
    }
    return out;
}

TEST_F(SettingsTest, ConfigDirFollowsTheVariableAndTreatsAnEmptyOneAsUnset) {
    EXPECT_EQ(config_dir().value(), config);
    {
        // The block ends this override before the next one begins, so the empty and the unset case
        // are checked apart.
        ScopedEnv empty("CLAUDE_CONFIG_DIR", "");
        EXPECT_EQ(config_dir().value(), home / ".claude");
    }
    {
        ScopedEnv unset("CLAUDE_CONFIG_DIR", std::nullopt);
        EXPECT_EQ(config_dir().value(), home / ".claude");
    }
    // Taken as written: no "~" expansion, no existence check.
    ScopedEnv tilde("CLAUDE_CONFIG_DIR", "~/elsewhere");
    EXPECT_EQ(config_dir().value(), fs::path("~/elsewhere"));
}

TEST(ShellQuote, QuotesEveryTextAndEscapesSingleQuotes) {
    // Inside single quotes a POSIX shell takes each character as it stands except the single quote
    // itself. That one closes the text, adds an escaped quote and opens it again: it's becomes
    // 'it' then \' then 's'. An empty text must still give two quotes, or the argument would
    // vanish from the command line.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/opt/tools/orvane", "'/opt/tools/orvane'"},
        {"/opt/x y/orvane", "'/opt/x y/orvane'"},
        {"it's", "'it'\\''s'"},
        {"", "''"},
        {"$(rm -rf /)`x`\"", "'$(rm -rf /)`x`\"'"},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(shell_quote(text), quoted) << text;
}

TEST_F(SettingsTest, AtomicWriteCreatesFoldersAndReplacesWith0600) {
    const fs::path target = tmp / "a" / "b" / "snapshot.json";
    // Neither "a" nor "b" exists yet, so the write has to make both levels before it can place the
    // file.
    ASSERT_TRUE(atomic_write(target, "first").has_value());
    EXPECT_EQ(read_file(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);

    // Widened to 0644 so that the check after the second write tells a mode set by the writer from
    // one taken over from the old file. update_settings differs here: it keeps the mode of the
    // file it replaces.
    fs::permissions(target, fs::perms(0644));
    ASSERT_TRUE(atomic_write(target, "second").has_value());
    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(mode_of(target), 0600u);
    // The full listing also shows that neither write left its temporary file beside the target.
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"snapshot.json"});
}

TEST_F(SettingsTest, AtomicWriteFailuresLeaveNoTemporaryFile) {
    // A folder in the target's place: the rename fails after the temporary file was written.
    const fs::path folder_target = tmp / "w" / "taken";
    fs::create_directories(folder_target / "inside");
    EXPECT_EQ(atomic_write(folder_target, "x").error(),
              "Cannot replace usage snapshot: cannot replace " + folder_target.string() + ": Is a directory");
    EXPECT_EQ(names_in(tmp / "w"), std::vector<std::string>{"taken"});

    // A file where a folder should be.
    write_file(tmp / "plain", "x");
    // The message names the parent that could not be made, not the snapshot path that was asked
    // for.
    EXPECT_EQ(atomic_write(tmp / "plain" / "snapshot.json", "x").error(),
              "Cannot create usage directory " + (tmp / "plain").string() + ": Not a directory");

    // The root has no file name part, so there is no name to write under.
    EXPECT_EQ(atomic_write("/", "x").error(), "Invalid snapshot path");
}

TEST_F(SettingsTest, NoSettingsFileGivesAnEmptyObjectAndNoBackup) {
    // Unchanged: nothing is created, not even the folder.
    auto unchanged = update_settings(config, identity);
    ASSERT_TRUE(unchanged.has_value());
    EXPECT_EQ(unchanged->kind, SettingsUpdate::Kind::Unchanged);
    // With no folder there can be no lock file in it either: an update that changes nothing on a
    // missing file leaves no trace.
    EXPECT_FALSE(fs::exists(config));

    auto changed = update_settings(config, set_key("b", 1));
    ASSERT_TRUE(changed.has_value()) << changed.error();
    // The backup is empty because there was no earlier file to save. A missing file counts as an
    // empty object, to which the change adds "b".
    EXPECT_EQ(*changed, (SettingsUpdate{SettingsUpdate::Kind::Changed, std::nullopt}));
    // The written form has an indent of two blanks and no newline at the end.
    EXPECT_EQ(read_file(config / "settings.json"), "{\n  \"b\": 1\n}");
    EXPECT_EQ(mode_of(config / "settings.json"), 0600u);
    // The lock file stays in the folder after the update, so listings of a changed folder must
    // count it.
    EXPECT_EQ(names_in(config), (std::vector<std::string>{".orvane-settings.lock", "settings.json"}));
}

TEST_F(SettingsTest, RewriteSortsReindentsAndKeepsTheExactBytesInTheBackup) {
    // The text mixes a CRLF, a tab, an escaped letter and 2.50. Parsing loses these details, so
    // only a byte copy of the file can bring them back.
    const std::string original =
        "{\"zeta\": {\"y\": [1, 2.50, {}], \"x\": []},\r\n\t\"alpha\":\"\\u00e9\", \"n\": 1.0}\n";
    write_file(config / "settings.json", original);
    // A mode other than 0600 lets the checks below tell the two files apart: the backup gets 0600,
    // the rewritten file keeps 0644.
    fs::permissions(config / "settings.json", fs::perms(0644));

    auto outcome = update_settings(config, set_key("middle", json::Value{{"k", true}}));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    ASSERT_EQ(outcome->kind, SettingsUpdate::Kind::Changed);
    ASSERT_TRUE(outcome->backup.has_value());

    const std::string name = outcome->backup->filename().string();
    // The middle of the name is a random UUID: version 4 puts a 4 at the start of the third group
    // and one of 8, 9, a or b at the start of the fourth.
    EXPECT_TRUE(std::regex_match(name, std::regex("settings\\.orvane-backup-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                  "[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.json")))
        << name;
    EXPECT_EQ(outcome->backup->parent_path(), config);
    EXPECT_EQ(read_file(*outcome->backup), original);
    EXPECT_EQ(mode_of(*outcome->backup), 0600u);

    // Keys are sorted at both levels, so "middle" lands between "alpha" and "n". Empty containers
    // stay on one line, 2.50 becomes 2.5, 1.0 keeps its fraction and the escape becomes the letter
    // itself.
    EXPECT_EQ(read_file(config / "settings.json"),
              "{\n"
              "  \"alpha\": \"\u00e9\",\n"
              "  \"middle\": {\n"
              "    \"k\": true\n"
              "  },\n"
              "  \"n\": 1.0,\n"
              "  \"zeta\": {\n"
              "    \"x\": [],\n"
              "    \"y\": [\n"
              "      1,\n"
              "      2.5,\n"
              "      {}\n"
              "    ]\n"
              "  }\n"
              "}");
    EXPECT_EQ(mode_of(config / "settings.json"), 0644u);  // the replaced file's mode
    EXPECT_EQ(names_in(config).size(), 3u);  // with the lock, and no temporary file left
}

TEST_F(SettingsTest, AnEqualResultWritesNothing) {
    // Unsorted and oddly spaced, so a rewrite of even equal content would change these bytes and
    // be noticed.
    const std::string original = "{ \"b\": 1, \"a\": [1.0] }";
    write_file(config / "settings.json", original);
    fs::permissions(config / "settings.json", fs::perms(0644));
    // Setting a value equal in kind and content is no change.
    auto outcome = update_settings(config, set_key("a", json::Value::array({1.0})));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, SettingsUpdate::Kind::Unchanged);
    EXPECT_EQ(read_file(config / "settings.json"), original);
    EXPECT_EQ(mode_of(config / "settings.json"), 0644u);
    EXPECT_TRUE(backups_in(config).empty());

    // 1 and 1.0 are different values: a change.
    auto kind_change = update_settings(config, set_key("a", json::Value::array({1})));
    // The first call wrote nothing, so the file still holds [1.0] and this call compares that with
    // [1].
    ASSERT_TRUE(kind_change.has_value());
    EXPECT_EQ(kind_change->kind, SettingsUpdate::Kind::Changed);
}

TEST_F(SettingsTest, RefusesASymbolicLinkWithoutTouchingLinkOrTarget) {
    fs::create_directories(config);
    const fs::path target = tmp / "real-settings.json";
    write_file(target, "{\"a\":1}");
    fs::create_symlink(target, config / "settings.json");

    auto outcome = update_settings(config, set_key("b", 2));
    EXPECT_EQ(outcome.error(), "Claude settings is a symlink; configure orvane manually");
    EXPECT_TRUE(fs::is_symlink(config / "settings.json"));
    EXPECT_EQ(read_file(target), "{\"a\":1}");
    // The link is alone in the folder: the refusal comes without a lock file or a backup being
    // left.
    EXPECT_EQ(names_in(config), std::vector<std::string>{"settings.json"});

    // A link that points nowhere is refused too, and nothing appears at its target.
    fs::remove(config / "settings.json");
    fs::create_symlink(tmp / "missing.json", config / "settings.json");
    // A check that follows links would take this one for a missing file and go on to create it, so
    // the link itself has to be looked at.
    EXPECT_EQ(update_settings(config, set_key("b", 2)).error(),
              "Claude settings is a symlink; configure orvane manually");
    EXPECT_FALSE(fs::exists(tmp / "missing.json"));
}

TEST_F(SettingsTest, RefusesUnreadableOrInvalidSettings) {
    // An existing file with no bytes or only blanks is refused, unlike a missing file, which
    // counts as an empty object. The others are an unclosed object, text after the value, a byte
    // order mark and single-quoted keys.
    const std::vector<std::string> invalid{"", "   ", "{", "{\"a\":1} x", "\xEF\xBB\xBF{}", "{'a':1}"};
    for (const auto& bytes : invalid) {
        write_file(config / "settings.json", bytes);
        EXPECT_EQ(update_settings(config, set_key("b", 2)).error(), "Invalid Claude settings JSON") << bytes;
        EXPECT_EQ(read_file(config / "settings.json"), bytes);
        EXPECT_TRUE(backups_in(config).empty());
    }
    // A file that cannot be read is named, with the system's reason.
    const auto path = (config / "settings.json").string();
    fs::remove(config / "settings.json");
    fs::create_directories(config / "settings.json");
    EXPECT_EQ(update_settings(config, set_key("b", 2)).error(), "Cannot read Claude settings " + path + ": Is a directory");
    fs::remove(config / "settings.json");
    // Opening a pipe for reading normally waits for a writer. None comes here, so an update that
    // opened it that way would hang the test.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(update_settings(config, set_key("b", 2)).error(),
              "Cannot read Claude settings " + path + ": not a regular file");
    EXPECT_TRUE(backups_in(config).empty());
}

TEST_F(SettingsTest, AChangeErrorIsReturnedAndNothingIsWritten) {
    // An array is valid JSON and reaches the change function: the error below is the function's
    // own, not one about the shape of the document.
    write_file(config / "settings.json", "[1]");
    const SettingsChange refuse = [](json::Value) -> tl::expected<json::Value, std::string> {
        return tl::make_unexpected(std::string("no, thanks"));
    };
    EXPECT_EQ(update_settings(config, refuse).error(), "no, thanks");
    EXPECT_EQ(read_file(config / "settings.json"), "[1]");
    // No lock file appears, so a refused change leaves the folder as it was.
    EXPECT_EQ(names_in(config), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace orvane::claude::usage
