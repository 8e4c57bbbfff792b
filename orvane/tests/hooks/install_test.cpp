// Adding and removing our hook entries in Claude Code's settings.

#include <gtest/gtest.h>

#include "claude/hooks.hpp"
#include "hooks_fixture.hpp"

namespace orvane::claude::hooks {
namespace {

namespace json = support::json;

// Two install locations, so the tests can tell this copy's entries from those left by another
// copy.
const std::string EXE = "/opt/tools/orvane";
const std::string OLD_EXE = "/usr/old/orvane";

// The hook object that install is expected to write. value() throws if the path is refused, so a
// bad constant shows up here.
json::Value entry(const std::string& exe) {
    return json::Value{{"async", true}, {"command", bridge_command(exe).value()}, {"type", "command"}};
}
json::Value group(const std::string& exe) { return json::Value{{"hooks", json::Value::array({entry(exe)})}}; }

// A hook with a foreign command, which must survive every change.
json::Value user_group() {
    return json::Value{{"matcher", "Bash"}, {"hooks", json::Value::array({{{"type", "command"}, {"command", "notify"}}})}};
}

// The same list of groups under each event in HOOK_EVENTS, so the expectations follow that list
// when it changes.
json::Value all_events(const std::vector<json::Value>& groups) {
    json::Value hooks = json::Value::object();
    for (auto event : HOOK_EVENTS) hooks[std::string(event)] = groups;
    return hooks;
}

TEST(Configured, AddsTheBridgeGroupToEveryEvent) {
    const auto settings = configured(json::Value{{"model", "opus"}}, EXE);
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_TRUE(json::equal(*settings, json::Value{{"model", "opus"}, {"hooks", all_events({group(EXE)})}}));
    EXPECT_TRUE(installed(*settings));
    // The entry is written with sorted keys.
    EXPECT_NE(json::write((*settings)["hooks"]["Stop"][0]).find(
                  "{\"async\":true,\"command\":\"'/opt/tools/orvane' hooks\",\"type\":\"command\"}"),
              std::string::npos);

    // Again: the very same value.
    const auto again = configured(*settings, EXE);
    // Installing twice must not add a second entry or move anything, which is what lets the caller
    // report that nothing changed.
    EXPECT_TRUE(json::equal(*again, *settings));

    // A null "hooks" counts as none.
    EXPECT_TRUE(json::equal(configured(json::Value{{"hooks", nullptr}}, EXE).value(),
                            json::Value{{"hooks", all_events({group(EXE)})}}));
}

TEST(Configured, ReplacesAnotherCopysEntriesAndMovesOursBehindTheUsers) {
    // Entries of another copy are recognised as ours although their path differs, so moving the
    // binary replaces them instead of leaving two hooks per event.
    json::Value old = json::Value{{"hooks", all_events({group(OLD_EXE)})}};
    EXPECT_TRUE(json::equal(configured(old, EXE).value(), json::Value{{"hooks", all_events({group(EXE)})}}));

    // One event lost its group: every entry of ours is removed and appended afresh at the end.
    json::Value edited = json::Value{{"hooks", all_events({group(EXE), user_group()})}};
    // The other events still hold our group in front of the user's. In the result it stands
    // behind, so the repair reaches the intact events as well as Stop.
    edited["hooks"]["Stop"] = json::Value::array({user_group()});
    EXPECT_TRUE(json::equal(configured(edited, EXE).value(),
                            json::Value{{"hooks", all_events({user_group(), group(EXE)})}}));

    // A user's group holding one of our entries keeps the user's hook only.
    json::Value mixed_group = user_group();
    // One group now holds two hooks, the user's and ours. Only ours may go: the group keeps its
    // matcher and the notify command.
    mixed_group["hooks"].push_back(entry(OLD_EXE));
    json::Value mixed = json::Value{{"hooks", {{"PreToolUse", json::Value::array({user_group()})},
                                               {"PermissionRequest", json::Value::array({mixed_group})}}}};
    json::Value expected = json::Value{{"hooks", all_events({group(EXE)})}};
    // PreToolUse is not among HOOK_EVENTS, so its group stays as it was and gets no entry of ours.
    // The remaining events, absent before, now hold our group alone.
    expected["hooks"]["PreToolUse"] = json::Value::array({user_group()});
    expected["hooks"]["PermissionRequest"] = json::Value::array({user_group(), group(EXE)});
    EXPECT_TRUE(json::equal(configured(mixed, EXE).value(), expected));
}

TEST(Configured, Refusals) {
    EXPECT_EQ(configured(json::Value::array(), EXE).error(), "Claude settings must be a JSON object");
    // Both arguments are wrong here, and the message names the path: it is checked before the
    // settings. The byte 0xFF never occurs in valid UTF-8.
    EXPECT_EQ(configured(json::Value::array(), "/bad/\xFF/orvane").error(), "Invalid executable path");
    EXPECT_EQ(configured(json::Value{{"hooks", json::Value::array()}}, EXE).error(),
              "Claude settings `hooks` must be an object");
    EXPECT_EQ(configured(json::Value{{"hooks", {{"Stop", json::Value::object()}}}}, EXE).error(),
              "Claude settings `hooks.Stop` must be an array");
    // Null is accepted for the whole `hooks` member but not for a single event.
    EXPECT_EQ(configured(json::Value{{"hooks", {{"SessionEnd", nullptr}}}}, EXE).error(),
              "Claude settings `hooks.SessionEnd` must be an array");
}

// The user's switch is kept and the entries are added all the same, but installed() answers false,
// because the hooks do not run while the switch is on.
TEST(Configured, DisableAllHooksIsLeftAlone) {
    const auto settings = configured(json::Value{{"disableAllHooks", true}}, EXE).value();
    EXPECT_EQ(settings["disableAllHooks"], true);
    EXPECT_TRUE(settings["hooks"].contains("PermissionRequest"));
    EXPECT_FALSE(installed(settings));
}

TEST(Unconfigured, RemovesOnlyOurEntries) {
    json::Value mixed_group = user_group();
    mixed_group["hooks"].push_back(entry(EXE));
    json::Value settings = json::Value{{"env", {{"A", "1"}}}, {"hooks", all_events({group(EXE)})}};
    // Two forms of removal under one event: the mixed group loses one hook and stays, while the
    // group of the other copy is left empty and goes.
    settings["hooks"]["PermissionRequest"] = json::Value::array({mixed_group, group(OLD_EXE)});
    settings["hooks"]["PreToolUse"] = json::Value::array({group(EXE)});  // not one of our events
    // A group without `hooks` and a bare number are not in the form we write. Both are kept, in
    // their order, when our group between them is taken out.
    settings["hooks"]["Stop"] = json::Value::array({json::Value{{"matcher", "x"}}, group(EXE), 5});

    json::Value expected = json::Value{{"env", {{"A", "1"}}}};
    expected["hooks"]["PermissionRequest"] = json::Value::array({user_group()});
    expected["hooks"]["PreToolUse"] = json::Value::array({group(EXE)});
    expected["hooks"]["Stop"] = json::Value::array({json::Value{{"matcher", "x"}}, 5});
    EXPECT_TRUE(json::equal(unconfigured(settings).value(), expected));

    // Emptied events go, then the emptied "hooks".
    EXPECT_TRUE(json::equal(unconfigured(json::Value{{"a", 1}, {"hooks", all_events({group(EXE)})}}).value(),
                            json::Value{{"a", 1}}));
    // An event that was already empty is dropped too, and `hooks` with it, although nothing of
    // ours was there.
    EXPECT_TRUE(json::equal(unconfigured(json::Value{{"hooks", {{"Stop", json::Value::array()}}}}).value(),
                            json::Value::object()));
    // What is not an array or object is left alone.
    for (const json::Value& same : {json::Value{{"hooks", nullptr}}, json::Value{{"hooks", json::Value::array()}},
                                    json::Value{{"hooks", {{"Stop", "x"}}}}, json::Value::object()}) {
        // Each of these values must come back unchanged and without an error: removal has nothing
        // to do where the form is unknown.
        EXPECT_TRUE(json::equal(unconfigured(same).value(), same)) << json::write(same);
    }
    // Only settings that are no object at all are an error, with the same message as for install.
    EXPECT_EQ(unconfigured(json::Value(3)).error(), "Claude settings must be a JSON object");
}

// The first text is used when the settings changed, with a sentence about the backup behind it;
// the second stands alone when they did not. A change without a backup path means that there was
// no earlier file to save.
TEST(Describe, Lines) {
    using claude::usage::SettingsUpdate;
    EXPECT_EQ(describe({SettingsUpdate::Kind::Unchanged, std::nullopt}, "Done.", "Nothing."), "Nothing.");
    EXPECT_EQ(describe({SettingsUpdate::Kind::Changed, std::nullopt}, "Done.", "Nothing."),
              "Done. No previous settings file existed.");
    EXPECT_EQ(describe({SettingsUpdate::Kind::Changed, std::filesystem::path("/c/settings.orvane-backup-x.json")},
                       "Done.", "Nothing."),
              "Done. Previous settings backup: /c/settings.orvane-backup-x.json");
}

}  // namespace
}  // namespace orvane::claude::hooks
