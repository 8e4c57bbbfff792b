// Permission rules: parsing of allow rules, auto-approval, the settings files read (real files in a
// temporary configuration folder and project), and the 30-second checker cache.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "claude/permissions.hpp"
#include "status_fixtures.hpp"

namespace {

using namespace status_test;
using orvane::claude::permissions::AllowPattern;
using orvane::claude::permissions::parse_allow_rule;
using orvane::claude::permissions::PermissionChecker;
using orvane::claude::permissions::settings_files;
namespace fs = std::filesystem;
namespace json = orvane::support::json;

using Kind = AllowPattern::Kind;

// One row of the parsing table. An empty expected value means the rule text is refused; otherwise
// the whole AllowPattern is compared, so kind, text and the flag in third place must all agree.
struct RuleCase {
    std::string rule;
    std::optional<AllowPattern> expected;
};

// Inside "Bash(...)" a closing ":*" is cut off and sets the flag: "Bash(git status:*)" gives "git
// status" with true. In "Bash(:)" and "Bash(a:*b)" the mark does not stand at the end, so the text
// stays whole and the flag is false. A name without parentheses is a tool name, even the empty
// one, while a text starting with "mcp__" is kept whole, "(arg)" included. Parentheses after
// another tool, a lower-case "bash", a missing ")" and "foo__bar" give no pattern at all.
TEST(ParseAllowRule, Table) {
    const std::vector<RuleCase> cases{
        {"Bash(git status:*)", AllowPattern{Kind::Command, "git status", true}},
        {"Bash(npm test)", AllowPattern{Kind::Command, "npm test", false}},
        {"Bash(:*)", AllowPattern{Kind::Command, "", true}},
        {"Bash()", AllowPattern{Kind::Command, "", false}},
        {"Bash(:)", AllowPattern{Kind::Command, ":", false}},
        {"Bash(a:*b)", AllowPattern{Kind::Command, "a:*b", false}},
        {"Bash", AllowPattern{Kind::ToolName, "Bash", false}},
        {"Edit", AllowPattern{Kind::ToolName, "Edit", false}},
        {"", AllowPattern{Kind::ToolName, "", false}},
        {"mcp__github__create_issue", AllowPattern{Kind::ConnectorTool, "mcp__github__create_issue", false}},
        {"mcp__server(arg)", AllowPattern{Kind::ConnectorTool, "mcp__server(arg)", false}},
        {"Edit(src/**)", std::nullopt},
        {"Skill(review)", std::nullopt},
        {"bash(ls)", std::nullopt},
        {"Bash(ls", std::nullopt},
        {"foo__bar", std::nullopt},
    };
    // The rows share one test, so the rule is streamed into the message to tell which row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_allow_rule(c.rule), c.expected) << c.rule;
    }
}

// Builds the settings object the tests dump to a file. Both lists are written even when empty, so
// a case without ask rules still has an "ask" key; the forms with a missing or null key are
// spelled out by hand in the tests of odd shapes.
json::Value settings_with(const std::vector<std::string>& allow, const std::vector<std::string>& ask) {
    json::Value permissions = json::Value::object();
    permissions["allow"] = allow;
    permissions["ask"] = ask;
    return json::Value{{"permissions", permissions}};
}

// One question to the checker: the rules in force, the tool with its input, and whether it may run
// without asking.
struct ApprovalCase {
    std::vector<std::string> allow;
    std::vector<std::string> ask;
    std::string tool;
    std::string input;  // JSON text
    bool approved;
};

// googletest finds this overload through the namespace of ApprovalCase. Without it a failing case
// would be shown as the raw bytes of the struct.
void PrintTo(const ApprovalCase& c, std::ostream* os) {
    *os << "allow " << json::Value(c.allow).dump() << " ask " << json::Value(c.ask).dump() << " " << c.tool << " "
        << c.input;
}

// The fixture has no state of its own; TEST_P needs a class to hang the parameter on. What a case
// needs is built in the test body, so cases do not see each other's rules.
class AutoApproval : public ::testing::TestWithParam<ApprovalCase> {};

// Takes the whole route instead of handing rules to the checker directly: the case's rules are
// dumped to settings.json, settings_files lists the places, from_files reads them, and the
// resulting checker is asked. With no project given, the user's files are the ones listed.
TEST_P(AutoApproval, FromUserSettingsFile) {
    const ApprovalCase& c = GetParam();
    // Has to stand before settings_files is called, because the configuration folder is looked up
    // at that call.
    FakeHome home;
    write_file(home.config / "settings.json", settings_with(c.allow, c.ask).dump());
    const auto files = settings_files(std::nullopt);
    const auto checker = PermissionChecker::from_files(files);
    const auto input = json::parse_value(c.input, json::Duplicates::Fail);
    // An assertion that stops the test, since the next line dereferences the result. The input
    // need not be an object: one case passes the bare JSON string "npm test", which parses and is
    // then judged as having no command.
    ASSERT_TRUE(input.has_value());
    EXPECT_EQ(checker.is_auto_approved(c.tool, *input), c.approved);
}

// One prefix rule and one exact rule. "git statusx" passes the first because no word boundary is
// asked for; "npm test -- --watch" fails the second because the whole command must be equal.
const std::vector<std::string> kGitAndNpm{"Bash(git status:*)", "Bash(npm test)"};

// Trimming applies to the command and not to the rule: " npm test" becomes "npm test", which does
// not equal the rule text " npm test" with its leading space. Ask rules bear on Agent alone, so
// "Bash" in both lists is still approved. "Agent" and "Agent(*)" hold back every agent call,
// "Agent(Explore)" just the calls whose subagent_type is Explore, and the unclosed "Agent(" none.
// Letter case counts throughout: "read", "edit" and "agent" match nothing.
INSTANTIATE_TEST_SUITE_P(
    Rules, AutoApproval,
    ::testing::Values(
        // Command rules: prefix without word boundary, exact match of the trimmed command.
        ApprovalCase{kGitAndNpm, {}, "Bash", R"({"command":"git status --short"})", true},
        ApprovalCase{kGitAndNpm, {}, "Bash", R"({"command":"  npm test \n"})", true},
        ApprovalCase{kGitAndNpm, {}, "Bash", R"({"command":"npm test -- --watch"})", false},
        ApprovalCase{kGitAndNpm, {}, "Bash", R"({"command":"git stash"})", false},
        ApprovalCase{kGitAndNpm, {}, "Bash", R"({"command":"git statusx"})", true},
        ApprovalCase{kGitAndNpm, {}, "Bash", R"({"command":"Git status"})", false},
        ApprovalCase{{"Bash( npm test)"}, {}, "Bash", R"({"command":" npm test"})", false},
        ApprovalCase{{"Bash(:*)"}, {}, "Bash", R"({"command":"rm -rf /"})", true},
        ApprovalCase{{"Bash"}, {}, "Bash", R"({"command":"rm -rf /"})", true},
        ApprovalCase{{"Edit"}, {}, "Bash", R"({"command":""})", false},
        ApprovalCase{{}, {}, "Bash", R"({"command":""})", false},
        ApprovalCase{{}, {}, "Bash", "{}", false},
        // No "command" string: judged as the empty command.
        ApprovalCase{{"Bash()"}, {}, "Bash", "{}", true},
        ApprovalCase{{"Bash()"}, {}, "Bash", R"({"command":7})", true},
        ApprovalCase{{"Bash(npm test)"}, {}, "Bash", "{}", false},
        ApprovalCase{{"Bash(npm test)"}, {}, "Bash", R"("npm test")", false},
        // Tool-name and connector rules.
        ApprovalCase{{"Edit"}, {}, "Edit", "{}", true},
        ApprovalCase{{"Edit"}, {}, "Write", "{}", false},
        ApprovalCase{{"edit"}, {}, "Edit", "{}", false},
        ApprovalCase{{"Edit(src/**)"}, {}, "Edit", "{}", false},
        ApprovalCase{{"foo__bar"}, {}, "foo__bar", "{}", false},
        ApprovalCase{{"mcp__github__create_issue"}, {}, "mcp__github__create_issue", "{}", true},
        ApprovalCase{{"mcp__github__create_issue"}, {}, "mcp__github__close_issue", "{}", false},
        ApprovalCase{{"mcp__github"}, {}, "mcp__github__create_issue", "{}", false},
        ApprovalCase{{"Bash(mcp__x)"}, {}, "mcp__x", "{}", false},
        // Tools that never ask, without any rule.
        ApprovalCase{{}, {}, "Read", "{}", true},
        ApprovalCase{{}, {}, "AskUserQuestion", "{}", true},
        ApprovalCase{{}, {}, "ScheduleWakeup", "{}", true},
        ApprovalCase{{}, {}, "TodoWrite", "{}", true},
        ApprovalCase{{}, {}, "Agent", R"({"subagent_type":"Explore"})", true},
        ApprovalCase{{}, {}, "Write", "{}", false},
        ApprovalCase{{}, {}, "NotebookEdit", "{}", false},
        ApprovalCase{{}, {}, "read", "{}", false},
        // Agent ask rules.
        ApprovalCase{{}, {"Agent(Explore)"}, "Agent", R"({"subagent_type":"Explore"})", false},
        ApprovalCase{{}, {"Agent(Explore)"}, "Agent", R"({"subagent_type":"Plan"})", true},
        ApprovalCase{{}, {"Agent(Explore)"}, "Agent", "{}", true},
        ApprovalCase{{}, {"Agent(Plan)", "Agent(Explore)"}, "Agent", R"({"subagent_type":"Explore"})", false},
        ApprovalCase{{}, {"Agent"}, "Agent", R"({"subagent_type":"Plan"})", false},
        ApprovalCase{{}, {"Agent(*)"}, "Agent", "{}", false},
        ApprovalCase{{}, {"Agent()"}, "Agent", R"({"subagent_type":""})", false},
        ApprovalCase{{}, {"Agent("}, "Agent", "{}", true},
        ApprovalCase{{}, {"agent"}, "Agent", "{}", true},
        ApprovalCase{{}, {"Agent(Explore)"}, "Read", "{}", true},
        ApprovalCase{{"Bash"}, {"Bash"}, "Bash", R"({"command":"ls"})", true},
        ApprovalCase{{"Bash(ls)"}, {"Bash(ls)"}, "Bash", R"({"command":"ls"})", true}),
    // "07_Bash_Approved": the case's place in the table, the tool and the verdict.
    [](const ::testing::TestParamInfo<ApprovalCase>& info) {
        // The index makes the name unique, which googletest demands, as many rows share tool and
        // verdict. Padding to two digits keeps the names in table order: row 7 gives "07_", row 12
        // gives "12_".
        std::string name = (info.index < 10 ? "0" : "") + std::to_string(info.index) + "_";
        // Test names may hold letters, digits and underscores, so other characters are replaced.
        // The cast is needed because std::isalnum is undefined for negative values, which a plain
        // char can have.
        for (const char c : info.param.tool) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name + (info.param.approved ? "_Approved" : "_Refused");
    });

// The list runs from the user's files to the project's, the local file after the shared one in
// both folders. Later tests rely on this order when they compare the merged rules. The test writes
// no settings at all: the result is a list of places to look, and skipping missing files is left
// to from_files.
TEST(SettingsFiles, OrderAndConfigurationFolder) {
    FakeHome home;
    const fs::path project = "/work/project";
    const std::vector<fs::path> all{home.config / "settings.json", home.config / "settings.local.json",
                                    project / ".claude" / "settings.json",
                                    project / ".claude" / "settings.local.json"};
    EXPECT_EQ(settings_files(project), all);
    // Without a project the list is the first half of the full one, in the same order.
    EXPECT_EQ(settings_files(std::nullopt), std::vector<fs::path>(all.begin(), all.begin() + 2));

    // Unset or empty, the variable leaves the folder ".claude" in the home folder.
    for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        // Declared inside the loop, so its scope ends before the next value is put in place. An
        // empty value must not be taken as a path, or the files would be looked for relative to
        // the working folder.
        ScopedEnv config("CLAUDE_CONFIG_DIR", value);
        EXPECT_EQ(settings_files(std::nullopt),
                  (std::vector<fs::path>{home.home / ".claude" / "settings.json",
                                         home.home / ".claude" / "settings.local.json"}));
    }
}

// Each of the four files holds one allow rule found in no other, so the comparison shows that all
// were read and in which order. No file overrides another; the lists are joined.
TEST(FromFiles, RulesOfUserAndProjectFilesAllApply) {
    FakeHome home;
    const fs::path project = home.dir / "project";
    write_file(home.config / "settings.json", settings_with({"Edit"}, {}).dump());
    write_file(home.config / "settings.local.json", settings_with({"Bash(make:*)"}, {}).dump());
    write_file(project / ".claude" / "settings.json", settings_with({"Write"}, {"Agent(Explore)"}).dump());
    write_file(project / ".claude" / "settings.local.json", settings_with({"mcp__db__query"}, {}).dump());

    const auto files = settings_files(project);
    const auto checker = PermissionChecker::from_files(files);
    // Vector equality checks the order as well as the content: user, user local, project, project
    // local. "Bash(make:*)" arrives parsed, as the text "make" with the prefix flag set.
    EXPECT_EQ(checker.allow_patterns(),
              (std::vector<AllowPattern>{{Kind::ToolName, "Edit", false},
                                         {Kind::Command, "make", true},
                                         {Kind::ToolName, "Write", false},
                                         {Kind::ConnectorTool, "mcp__db__query", false}}));
    // Ask rules are kept as the text they were written in, unlike allow rules, which are turned
    // into patterns.
    EXPECT_EQ(checker.agent_ask_rules(), std::vector<std::string>{"Agent(Explore)"});

    // Without the project only the user's rules count.
    const auto user_files = settings_files(std::nullopt);
    // "Write" stands in the project's settings.json alone, so a refusal here shows that the
    // project's files were left out.
    EXPECT_FALSE(PermissionChecker::from_files(user_files).is_auto_approved("Write", json::Value::object()));
}

// One wrong part discards the whole file, including the rules in it that are well formed. The
// refused texts hold "Edit" somewhere, so a half-read file would show up as an extra pattern.
TEST(FromFiles, FileOfTheWrongShapeCountsForNothing) {
    // Among the causes are text after the JSON value, a list entry that is not a string, and a
    // repeated "allow" or "permissions" key. The last row holds the byte 0xFF, which cannot occur
    // in UTF-8; it is an ordinary literal because a raw one would keep the backslash as text.
    const std::vector<std::string> refused{
        "not json",
        R"({"permissions":{"allow":["Edit"]}} trailing)",
        R"(["Edit"])",
        R"({"permissions":["Edit"]})",
        R"({"permissions":{"allow":"Edit"}})",
        R"({"permissions":{"allow":["Edit",1]}})",
        R"({"permissions":{"allow":["Edit"],"ask":[null]}})",
        R"({"permissions":{"allow":["Edit"],"allow":["Write"]}})",
        R"({"permissions":{"allow":["Edit"]},"permissions":null})",
        "{\"permissions\":{\"allow\":[\"Edit\",\"\xff\"]}}",
    };
    FakeHome home;
    // Shows that a refused file does not stop the reading of those after it.
    const fs::path good = home.dir / "good.json";
    write_file(good, settings_with({"Write"}, {}).dump());
    for (const auto& text : refused) {
        const fs::path bad = home.dir / "bad.json";
        write_file(bad, text);
        // The bad file comes first on purpose: were reading to end there, "Write" would be missing
        // from the patterns.
        const std::vector<fs::path> files{bad, good};
        const auto checker = PermissionChecker::from_files(files);
        EXPECT_EQ(checker.allow_patterns(), (std::vector<AllowPattern>{{Kind::ToolName, "Write", false}})) << text;
        EXPECT_TRUE(checker.agent_ask_rules().empty()) << text;
    }

    // What the checker does not use is not held against the file: "deny" and "hooks" may repeat or
    // have an odd type. A null "ask" counts as absent, while a null inside the ask list, as in the
    // refused rows, spoils the file.
    const std::vector<std::string> accepted{
        R"({"permissions":{"allow":["Edit"],"deny":["Edit"],"deny":[]},"hooks":{},"hooks":1})",
        R"({"permissions":{"allow":["Edit"],"ask":null}})",
    };
    for (const auto& text : accepted) {
        write_file(home.dir / "ok.json", text);
        const std::vector<fs::path> files{home.dir / "ok.json"};
        EXPECT_EQ(PermissionChecker::from_files(files).allow_patterns(),
                  (std::vector<AllowPattern>{{Kind::ToolName, "Edit", false}}))
            << text;
    }
    // Null or missing parts simply give no rules. Taken by value as std::string because the list
    // holds plain literals, and write_file and the message then share one string.
    for (const std::string text : {R"({"permissions":null})", R"({"permissions":{"allow":null}})", "{}"}) {
        write_file(home.dir / "empty.json", text);
        const std::vector<fs::path> files{home.dir / "empty.json"};
        EXPECT_TRUE(PermissionChecker::from_files(files).allow_patterns().empty()) << text;
    }
}

// The rules are read as Claude Code reads them, through links of every kind: each of the four
// files, and the folders above them, as a dotfile manager or a home under /var/home leaves them.
TEST(FromFiles, RulesReachedThroughLinksAreRead) {
    // The same settings text goes into every layout, at one place each time, so the expected
    // checker is the same for all of them.
    const auto allow = settings_with({"Bash(make:*)"}, {}).dump();
    // The Bash input asked about. "make all" starts with "make", so it is approved as soon as the
    // one rule has been read.
    const json::Value make{{"command", "make all"}};
    // A named way to lay out links on disk. The third argument is a folder outside both the
    // configuration folder and the project, where the real files end up.
    struct Layout {
        std::string name;
        std::function<void(const FakeHome&, const fs::path& project, const fs::path& elsewhere)> arrange;
    };
    // Leaves the real file elsewhere and a symbolic link where the settings are looked for. The
    // folder of the link must exist before the link can be made.
    const auto link_file = [&](const fs::path& real, const fs::path& seen) {
        write_file(real, allow);
        fs::create_directories(seen.parent_path());
        fs::create_symlink(real, seen);
    };
    // Both names are equal here and the file is a regular one with a link count of two. A reader
    // that insists on a count of one would lose the rules. Hard links need both names on the same
    // filesystem.
    const auto hard_link = [&](const fs::path& real, const fs::path& seen) {
        write_file(real, allow);
        fs::create_directories(seen.parent_path());
        fs::create_hard_link(real, seen);
    };
    // Moves a folder away and puts a link in its place. The order matters: the new parent must
    // exist for the rename, and the rename must free the old name before the link can take it.
    // Creating the folder first does nothing if it is already there.
    const auto link_folder = [](const fs::path& folder, const fs::path& real) {
        fs::create_directories(folder);
        fs::create_directories(real.parent_path());
        fs::rename(folder, real);
        fs::create_directory_symlink(real, folder);
    };
    const std::vector<Layout> layouts{
        {"user settings as a link",
         [&](const FakeHome& h, const fs::path&, const fs::path& e) { link_file(e / "a.json", h.config / "settings.json"); }},
        {"user local settings as a relative link",
         [&](const FakeHome& h, const fs::path&, const fs::path& e) {
             write_file(e / "b.json", allow);
             // A relative link is resolved from the folder that holds it, not from the working
             // folder, so the target is computed against the configuration folder.
             fs::create_symlink(fs::relative(e / "b.json", h.config), h.config / "settings.local.json");
         }},
        {"user settings with two hard links",
         [&](const FakeHome& h, const fs::path&, const fs::path& e) { hard_link(e / "store", h.config / "settings.json"); }},
        {"configuration folder as a link",
         [&](const FakeHome& h, const fs::path&, const fs::path& e) {
             // Written before the folder is moved, so the file travels with it and is afterwards
             // reached through the link.
             write_file(h.config / "settings.json", allow);
             link_folder(h.config, e / "config");
         }},
        {"project settings as a link",
         [&](const FakeHome&, const fs::path& p, const fs::path& e) { link_file(e / "p.json", p / ".claude" / "settings.json"); }},
        {"project local settings with two hard links",
         [&](const FakeHome&, const fs::path& p, const fs::path& e) { hard_link(e / "q", p / ".claude" / "settings.local.json"); }},
        {"project .claude folder as a link",
         [&](const FakeHome&, const fs::path& p, const fs::path& e) {
             write_file(p / ".claude" / "settings.json", allow);
             link_folder(p / ".claude", e / "project-claude");
         }},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // A new home for each layout, so rules from an earlier one cannot make a later one pass.
        FakeHome home;
        const fs::path project = home.dir / "project";
        // Some layouts touch the user's files alone, yet a project is passed in every pass.
        fs::create_directories(project);
        layout.arrange(home, project, home.dir / "elsewhere");
        const auto checker = PermissionChecker::from_files(settings_files(project));
        // Exactly one pattern: the rule was found, and not counted twice because of its second
        // name.
        EXPECT_EQ(checker.allow_patterns(), (std::vector<AllowPattern>{{Kind::Command, "make", true}}));
        EXPECT_TRUE(checker.is_auto_approved("Bash", make));
        // The cached route is asked as well, so that it follows links just as the direct reading
        // does.
        EXPECT_TRUE(PermissionChecker::cached_for(project, std::chrono::steady_clock::now())->is_auto_approved("Bash", make));
    }

    // The home itself reached through a link (/home -> /var/home).
    FakeHome home;
    // Here the link is in the middle of the path rather than at its end: the file is seen as
    // home-link/me/.claude/settings.json.
    write_file(home.dir / "var" / "home" / "me" / ".claude" / "settings.json", allow);
    fs::create_directory_symlink(home.dir / "var" / "home", home.dir / "home-link");
    // Declared after the fake home, so this value of HOME is the one in force, and it is destroyed
    // before the home is.
    const ScopedEnv linked_home{"HOME", (home.dir / "home-link" / "me").string()};
    // The variable has to be unset, because a folder named by it would be used instead of
    // ".claude" under HOME.
    const ScopedEnv no_folder{"CLAUDE_CONFIG_DIR", std::nullopt};
    EXPECT_TRUE(PermissionChecker::from_files(settings_files(std::nullopt)).is_auto_approved("Bash", make));
}

// The readable file is put last, so its rule can be counted only if each entry before it was
// passed over without ending the reading.
TEST(FromFiles, MissingAndOtherThanRegularFilesAreSkipped) {
    FakeHome home;
    const fs::path real = home.dir / "real.json";
    write_file(real, settings_with({"Edit"}, {}).dump());
    // The link exists but its target is not created, which differs from a path that is missing
    // altogether.
    fs::create_symlink(home.dir / "missing.json", home.config / "dangling.json");
    fs::create_directory(home.config / "folder.json");
    // Five paths, of which four give nothing: a missing file, a dangling link, a folder and a
    // character device. The one pattern left is "Edit" from the last.
    const std::vector<fs::path> files{home.dir / "missing.json", home.config / "dangling.json",
                                      home.config / "folder.json", "/dev/null", real};
    EXPECT_EQ(PermissionChecker::from_files(files).allow_patterns().size(), 1u);
    // The two entries made in the configuration folder have other names than the settings files,
    // so the regular lookup finds none.
    EXPECT_TRUE(PermissionChecker::from_files(settings_files(std::nullopt)).allow_patterns().empty());
}

// The time is an argument of cached_for, so the test steps through the 30 seconds without waiting.
// Settings are changed on disk between calls to tell a shared checker from a fresh one.
TEST(CachedFor, SharedForThirtySecondsThenRebuilt) {
    FakeHome home;
    const fs::path project = home.dir / "cached-project";
    const fs::path settings = project / ".claude" / "settings.json";
    write_file(settings, settings_with({"Edit"}, {}).dump());
    const auto empty = json::Value::object();

    const auto t0 = std::chrono::steady_clock::now();
    const auto first = PermissionChecker::cached_for(project, t0);
    EXPECT_TRUE(first->is_auto_approved("Edit", empty));

    write_file(settings, settings_with({"Write"}, {}).dump());
    // The last millisecond at which the entry still counts. The file already says "Write", but the
    // answer comes from the earlier reading.
    const auto within = PermissionChecker::cached_for(project, t0 + std::chrono::milliseconds(29'999));
    // Compares the pointers, not the rules: the very same checker must be handed out.
    EXPECT_EQ(within, first);
    EXPECT_FALSE(within->is_auto_approved("Write", empty));

    // Another project has its own entry.
    const fs::path other = home.dir / "other-project";
    write_file(other / ".claude" / "settings.json", settings_with({"NotebookEdit"}, {}).dump());
    EXPECT_TRUE(PermissionChecker::cached_for(other, t0)->is_auto_approved("NotebookEdit", empty));

    // At exactly 30 seconds the entry has expired, so the limit itself is outside its life. The
    // new entry counts from its own reading: at 59 seconds it is 29 seconds old and still shared.
    const auto rebuilt = PermissionChecker::cached_for(project, t0 + std::chrono::seconds(30));
    EXPECT_NE(rebuilt, first);
    EXPECT_TRUE(rebuilt->is_auto_approved("Write", empty));
    // The old rule is gone, so the checker was rebuilt from the files and not added to.
    EXPECT_FALSE(rebuilt->is_auto_approved("Edit", empty));

    // The rebuilt checker replaced the entry: it is the one shared from now on.
    EXPECT_EQ(PermissionChecker::cached_for(project, t0 + std::chrono::seconds(59)), rebuilt);
}

// Uses from_files over all four files as the yardstick for cached_for. For the project "first"
// both must give Edit, make as a prefix, mcp__docs__read and then Write.
TEST(CachedFor, ProjectCheckerHoldsTheConfigurationRulesThenItsOwn) {
    const auto t0 = std::chrono::steady_clock::now();
    {
        // The inner block ends this home before the second one is made below, while the cache
        // lives on past it.
        FakeHome home;
        write_file(home.config / "settings.json", settings_with({"Edit", "Bash(make:*)"}, {"Agent"}).dump());
        write_file(home.config / "settings.local.json", settings_with({"mcp__docs__read"}, {}).dump());
        const fs::path first = home.dir / "first";
        const fs::path second = home.dir / "second";
        write_file(first / ".claude" / "settings.json", settings_with({"Write"}, {}).dump());
        write_file(second / ".claude" / "settings.local.json", settings_with({"NotebookEdit"}, {"Agent(reviewer)"}).dump());
        // Each project's checker, the second sharing what the first read of the configuration
        // folder, reads as all four files read in order.
        for (const fs::path& project : {first, second, home.dir / "bare"}) {
            const auto checker = PermissionChecker::cached_for(project, t0);
            const auto whole = PermissionChecker::from_files(settings_files(project));
            EXPECT_EQ(checker->allow_patterns(), whole.allow_patterns()) << project;
            EXPECT_EQ(checker->agent_ask_rules(), whole.agent_ask_rules()) << project;
        }
    }
    // Another configuration folder is read for itself, not served from the first one's rules.
    FakeHome other;
    write_file(other.config / "settings.json", settings_with({"Read"}, {}).dump());
    const fs::path third = other.dir / "third";
    // Asked at the same t0, so rules kept from the first folder would not have expired yet. Were
    // they not kept apart by folder, "Edit" and the others would turn up here.
    const auto checker = PermissionChecker::cached_for(third, t0);
    // Stops the test on another size, because the next line takes element 0.
    ASSERT_EQ(checker->allow_patterns().size(), 1u);
    EXPECT_EQ(checker->allow_patterns()[0].text, "Read");
    EXPECT_TRUE(checker->agent_ask_rules().empty());
}

// A watch asks about each live session's project at every poll, for as long as the session
// lives. A project no longer asked about is let go: what is kept follows the live sessions, not
// every project a long watch has seen.
TEST(CachedFor, KeepsOnlyTheProjectsAskedAboutWithinALifetime) {
    FakeHome home;
    // Later than any entry another test left.
    const auto t0 = std::chrono::steady_clock::now() + std::chrono::hours(1);
    // Project k starts at second 10k and is asked about for 50 seconds: project 3 from second 30
    // through 79. From second 40 on, five are live at a time until the loop ends.
    constexpr int every = 10, life = 50;
    std::size_t most = 0;
    for (int second = 0; second < 600; ++second) {
        // Runs over the projects started so far, up to k = 59 at second 590, and the check below
        // passes over those that have ended.
        for (int k = 0; k * every <= second; ++k) {
            if (second >= k * every + life) continue;
            // The result is dropped, since what counts is the entry left behind. These projects
            // have no folder on disk, which does not keep them from being cached.
            PermissionChecker::cached_for(home.dir / ("project-" + std::to_string(k)), t0 + std::chrono::seconds(second));
        }
        // Taken after the second's questions, so the peak includes entries just added.
        most = std::max(most, PermissionChecker::cached_projects());
    }
    // The five live projects, and those that ended within the last 40 seconds: an entry expires
    // 30 seconds after it was read and goes when the next one comes (one a project every 10 s).
    // Sixty projects were seen.
    EXPECT_LE(most, 10u);
    // The lower bound keeps the test from passing on a cache that holds too little: the five live
    // projects must all be in it.
    EXPECT_GE(most, 5u);
}

}  // namespace
