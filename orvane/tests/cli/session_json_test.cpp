/*
 * Pins the JSON that the session commands print, mostly by comparing whole serialized strings, so
 * a changed key, order or default shows up as a failed test. Sessions start from bare(), get a few
 * fields set, go through compact_session or full_session, and are then turned to text by write.
 * Tests that need transcripts or task records write them under a temporary folder, which HOME must
 * point to before the session object is built, because full_session reads them from disk at that
 * moment. The later tests cover the progress counts and the list, status, tasks and stop
 * documents, which wrap sessions or records in an outer object.
 */
#include "cli/session_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detection/detection_fixture.hpp"
#include "support/json.hpp"

namespace orvane::cli::session_json {
namespace {

namespace fs = std::filesystem;
using detection_testing::EnvGuard;
using detection_testing::TempDir;
using detection_testing::write_file;
using session::source::AgentKind;
using session::source::SessionKind;
using session::source::SessionProvider;
using session::source::SessionSurface;
using session::source::SourceHealth;
using session::SessionStatus;
using support::json::Layout;
using support::json::write;

// Serves both as the default session id and as the name of the transcript file and the task folder
// on disk, so a session from bare() finds what the fixture wrote under this id.
constexpr const char* ID = "0a1b2c3d-0000-4000-8000-000000000001";

// Fills only the identity, name and project path; everything else keeps the defaults of Session,
// which the minimal tests rely on. The key is built from the provider's JSON name, so Codex with
// id "t1" gives "codex:t1".
Session bare(SessionProvider provider = SessionProvider::ClaudeCode, std::string id = ID) {
    Session s;
    s.id = id;
    s.sessionKey = std::string(session::source::json_name(provider)) + ":" + id;
    s.provider = provider;
    s.sessionName = "proj";
    s.projectPath = "/home/ann/proj";
    return s;
}

// Returns the keys in the order the object iterates them, without sorting, so comparing the result
// with a list checks the order as well as the set of members.
std::vector<std::string> keys_of(const Value& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Refuses repeated keys, so a slip in a test's own JSON text shows up as a failure. It uses EXPECT
// because gtest's ASSERT macros need a function returning void; after a failure the caller goes on
// with a default Value.
Value parse(std::string_view text) {
    auto value = support::json::parse_value(text, support::json::Duplicates::Fail);
    EXPECT_TRUE(value) << text;
    return value ? *value : Value();
}

// A home folder of its own for the tests that read transcripts and task folders.
class HomeFixture : public ::testing::Test {
protected:
    // Runs before the test body, so each test in this fixture sees its own folder as HOME from its
    // first line on.
    HomeFixture() { env_.set("HOME", home_.path().string()); }

    // The prompt goes into the record unescaped, so callers pass finished JSON: a quoted string or
    // an array of blocks. A summary record comes first, so the lookup has to get past a line that
    // holds no user message. The folder name is given here but not to the lookup, which receives
    // just the session id.
    void transcript(std::string_view id, std::string_view prompt_json_text) {
        write_file(home_ / ".claude" / "projects" / "-home-ann-proj" / (std::string(id) + ".jsonl"),
                   R"({"type":"summary","summary":"s"})" "\n"
                   R"({"type":"user","message":{"role":"user","content":)" + std::string(prompt_json_text) + "}}\n");
    }
    // The file name is taken with its extension, which lets a test also place a file that is not a
    // task record.
    void task(std::string_view id, std::string_view name, std::string_view json) {
        write_file(home_ / ".claude" / "tasks" / std::string(id) / std::string(name), json);
    }

    // Declared before env_, so it is destroyed after it: the environment guard goes away while the
    // temporary folder object still exists.
    TempDir home_;
    EnvGuard env_;
};

// ---- session objects ---------------------------------------------------------------------------

TEST(SessionObjects, MinimalCompactObjectHasExactlyTheAlwaysKeysInByteOrder) {
    // These thirteen members are printed even when the session holds nothing but defaults.
    // Optional ones are left out entirely, not printed as null or empty text.
    const auto object = compact_session(bare());
    EXPECT_EQ(keys_of(object), (std::vector<std::string>{"agentKind", "canOpen", "canRename", "canStop", "id", "kind",
                                                          "pid", "projectPath", "provider", "sessionKey",
                                                          "sessionName", "status", "surface"}));
    // Wrapping ID in std::string makes the first plus a string concatenation; two plain character
    // pointers could not be added.
    EXPECT_EQ(write(object),
              R"({"agentKind":"root","canOpen":false,"canRename":false,"canStop":false,"id":")" + std::string(ID) +
                  R"(","kind":"unknown","pid":0,"projectPath":"/home/ann/proj","provider":"claudeCode",)"
                  R"("sessionKey":"claudeCode:)" + ID +
                  R"(","sessionName":"proj","status":"Connecting","surface":"unknown"})");
}

TEST(SessionObjects, EveryOptionalContractMemberWhenPresent) {
    Session s = bare(SessionProvider::Codex, "t1");
    s.pid = 4242;
    s.status = SessionStatus::NeedsAttention;
    s.kind = SessionKind::Background;
    s.agentKind = AgentKind::Subagent;
    s.surface = SessionSurface::Exec;
    s.canOpen = s.canStop = s.canRename = true;
    s.agentNickname = "nick";
    s.agentPath = "a/b";
    s.agentRole = "worker";
    s.aiTitle = "AI";
    s.codexTitle = "CX";
    s.cursorTitle = "CU";
    s.entrypoint = "cli";
    s.internalKind = "compact";
    s.parentThreadId = "p1";
    s.rootSessionId = "r1";
    s.sourceHealth = SourceHealth::Stale;
    s.pendingToolName = "Bash";
    // Set together with the tool name, yet just the name appears in the compact text below; the
    // input belongs to the full object.
    s.pendingToolInput = Value{{"command", "ls"}};
    // The values are agent name, team name, lead session id and agent type, in that order. The
    // printed object sorts by key, so the lead session id comes before the team name there.
    s.teammate = claude::teammates::TeammateLink{"alice", "red", "lead-1", std::nullopt};
    // Members of the full object only must not leak into the compact one.
    s.customTitle = "custom";
    s.gitBranch = "main";
    s.summary = "sum";
    s.messageCount = 7;
    s.modified = "2025-01-01T00:00:00Z";
    s.firstPrompt = "hello";
    s.latestMessage = "latest";

    // Key order is by bytes, so "agentRole" precedes "aiTitle" because g comes before i. The
    // status keeps its capitalised spelling, while kind, surface and source health are printed in
    // lower case.
    EXPECT_EQ(write(compact_session(s)),
              R"({"agentKind":"subagent","agentNickname":"nick","agentPath":"a/b","agentRole":"worker",)"
              R"("aiTitle":"AI","canOpen":true,"canRename":true,"canStop":true,"codexTitle":"CX",)"
              R"("cursorTitle":"CU","entrypoint":"cli","id":"t1","internalKind":"compact","kind":"background",)"
              R"("parentThreadId":"p1","pendingToolName":"Bash","pid":4242,"projectPath":"/home/ann/proj",)"
              R"("provider":"codex","rootSessionId":"r1","sessionKey":"codex:t1","sessionName":"proj",)"
              R"("sourceHealth":"stale","status":"NeedsAttention","surface":"exec",)"
              R"("teammate":{"agentName":"alice","leadSessionId":"lead-1","teamName":"red"}})");

    // An unset agent type leaves its key out, as the text above shows; once set, it becomes the
    // member "agentType". Comparing parsed values here leaves order to the earlier check.
    s.teammate->agent_type = "reviewer";
    EXPECT_EQ(compact_session(s)["teammate"],
              parse(R"({"agentName":"alice","agentType":"reviewer","leadSessionId":"lead-1","teamName":"red"})"));
}

TEST(SessionObjects, CompactNeverHoldsTheFullOnlyMembers) {
    // With a provider other than ClaudeCode, the first prompt comes from the session itself, so
    // the result does not depend on transcripts in the real home folder.
    Session s = bare(SessionProvider::Cursor, "c1");
    s.pendingToolInput = Value{{"path", "/x"}};
    s.messageCount = 3;
    s.modified = "m";
    s.firstPrompt = "p";
    const auto compact = compact_session(s);
    const auto full = full_session(s);
    // Checking both objects guards against a misspelled key, which would otherwise pass the
    // absence check without testing anything.
    for (const char* key : {"firstPrompt", "messageCount", "modified", "pendingToolInput"}) {
        EXPECT_FALSE(compact.contains(key)) << key;
        EXPECT_TRUE(full.contains(key)) << key;
    }
    // Every compact member is in the full object with the same value.
    for (const auto& [key, value] : compact.items()) EXPECT_EQ(full.at(key), value) << key;
}

TEST(SessionObjects, FullObjectOfABareSessionLeavesOptionalMembersOut) {
    // First prompt, message count and modified time are printed even when empty or zero, unlike
    // title, branch, summary and latest message, which disappear when unset.
    const auto object = full_session(bare(SessionProvider::Pi, "pi-1"));
    EXPECT_EQ(write(object),
              R"({"agentKind":"root","canOpen":false,"canRename":false,"canStop":false,"firstPrompt":"","id":"pi-1",)"
              R"("kind":"unknown","messageCount":0,"modified":"","pid":0,"projectPath":"/home/ann/proj",)"
              R"("provider":"pi","sessionKey":"pi:pi-1","sessionName":"proj","status":"Connecting",)"
              R"("surface":"unknown"})");
}

TEST(SessionObjects, FullObjectMembersInterleaveInKeyOrder) {
    Session s = bare(SessionProvider::Opencode, "o1");
    s.customTitle = "T";
    s.gitBranch = "main";
    s.summary = "S";
    s.entrypoint = "sdk";
    // Given with b before a on purpose: the nested object is sorted too, and the empty array
    // inside it is kept.
    s.pendingToolInput = Value{{"b", 1}, {"a", Value::array()}};
    s.messageCount = 12;
    s.modified = "2025-05-05T10:00:00.000Z";
    // The tagged block is removed first and the rest trimmed afterwards, so the space before
    // "done" and the line break after it both go.
    s.latestMessage = "  <system-reminder>x</system-reminder> done\n";
    s.status = SessionStatus::Working;
    const auto object = full_session(s);
    EXPECT_EQ(keys_of(object),
              (std::vector<std::string>{"agentKind", "canOpen", "canRename", "canStop", "customTitle", "entrypoint",
                                        "firstPrompt", "gitBranch", "id", "kind", "latestMessage", "messageCount",
                                        "modified", "pendingToolInput", "pid", "projectPath", "provider",
                                        "sessionKey", "sessionName", "status", "summary", "surface"}));
    EXPECT_EQ(object["latestMessage"], "done");
    EXPECT_EQ(write(object["pendingToolInput"]), R"({"a":[],"b":1})");
    EXPECT_EQ(object["messageCount"], 12u);
}

TEST(SessionObjects, LatestMessageOnlyWhenSomethingIsLeft) {
    // An empty optional means the key must be absent, not hold empty text. The case with U+3000,
    // the ideographic space, shows that trimming covers more than ASCII white space. Tagged blocks
    // go together with their content, so the last case keeps just the text after the closing tag.
    struct Case {
        std::string latest;
        std::optional<std::string> printed;
    } cases[] = {
        {"", std::nullopt},
        {" \n\t\u3000", std::nullopt},
        {"<system-reminder>only</system-reminder>", std::nullopt},
        {"Executing Bash...", "Executing Bash..."},
        {"<command-name>x</command-name>kept", "kept"},
    };
    for (const auto& c : cases) {
        Session s = bare(SessionProvider::Codex, "x");
        s.latestMessage = c.latest;
        const auto object = full_session(s);
        if (c.printed) {
            // The fallback text turns a missing key into an ordinary mismatch that prints
            // "<absent>" beside the expected message.
            EXPECT_EQ(object.value("latestMessage", "<absent>"), *c.printed) << c.latest;
        } else {
            EXPECT_FALSE(object.contains("latestMessage")) << c.latest;
        }
    }
}

TEST(SessionObjects, ContractLeavesNonObjectsAloneAndOrderOfBuildingDoesNotMatter) {
    const Session s = bare();
    for (Value value : {Value(nullptr), Value::array({1, 2}), Value("text"), Value(3)}) {
        // insert_session_contract changes its argument in place, so a copy is needed to show that
        // null, an array, a text and a number come through untouched.
        const Value before = value;
        insert_session_contract(value, s);
        EXPECT_EQ(value, before);
    }

    // Both objects get the same two extra members on opposite sides of the insert. Equal bytes
    // mean that the insert keeps members already there and that output order depends on keys, not
    // on when they were added.
    Value first = Value::object();
    first["zeta"] = 1;
    insert_session_contract(first, s);
    first["alpha"] = 2;
    Value second = Value::object();
    second["alpha"] = 2;
    insert_session_contract(second, s);
    second["zeta"] = 1;
    EXPECT_EQ(write(first), write(second));
    EXPECT_EQ(write(first, Layout::Pretty), write(second, Layout::Pretty));
}

TEST(SessionObjects, TextsThatAreNotUtf8AreReplacedNotRefused) {
    Session s = bare();
    // The byte 0xff cannot occur in UTF-8 at all, while 0xc3 in the path below starts a two-byte
    // character that is cut off by the end of the text. Each becomes one U+FFFD, written as the
    // bytes ef bf bd.
    s.sessionName = std::string("bad\xff") + "name";
    s.projectPath = "/tmp/\xc3";
    const auto text = write(compact_session(s));
    // The search includes the closing quote, so it also proves that the text after the bad byte
    // survives and that nothing extra is added.
    EXPECT_NE(text.find("\"sessionName\":\"bad\xef\xbf\xbdname\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"projectPath\":\"/tmp/\xef\xbf\xbd\""), std::string::npos) << text;
}

TEST(Writing, PrettyFormIndentsTwoSpacesAndKeepsEmptyContainersOnTheirLine) {
    Value v = Value::object();
    v["zed"] = Value::object();
    v["list"] = Value::array();
    v["n"] = Value{{"b", true}, {"a", Value::array({1, "x"})}};
    // Each array element gets a line of its own, and the text ends at the last brace with no line
    // break after it.
    EXPECT_EQ(write(v, Layout::Pretty),
              "{\n"
              "  \"list\": [],\n"
              "  \"n\": {\n"
              "    \"a\": [\n"
              "      1,\n"
              "      \"x\"\n"
              "    ],\n"
              "    \"b\": true\n"
              "  },\n"
              "  \"zed\": {}\n"
              "}");
    EXPECT_EQ(write(v), R"({"list":[],"n":{"a":[1,"x"],"b":true},"zed":{}})");
}

// ---- first prompt ------------------------------------------------------------------------------

TEST(FirstPrompt, CleaningStripsTrimsAndCutsByCharacters) {
    // This character takes two bytes in UTF-8, so 150 of them are 300 bytes. The expected cut
    // keeps 100 characters, or 200 bytes; counting bytes instead would keep just 50 of them.
    const std::string e_acute = "\xc3\xa9";
    std::string long_accented;
    for (int i = 0; i < 150; ++i) long_accented += e_acute;
    std::string first_hundred;
    for (int i = 0; i < 100; ++i) first_hundred += e_acute;
    // The limit is inclusive: 100 characters stay as they are, while 150 become the first 100 plus
    // three dots, 103 in all. Input with nothing left after stripping and trimming gives no value
    // rather than empty text.
    struct Case {
        std::string raw;
        std::optional<std::string> cleaned;
    } cases[] = {
        {"  hello  ", "hello"},
        {"<system-reminder>ignore</system-reminder>\n  fix the bug ", "fix the bug"},
        {"<system-reminder>only</system-reminder>  \n", std::nullopt},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {std::string(150, 'a'), std::string(100, 'a') + "..."},
        {std::string(100, 'a'), std::string(100, 'a')},
        {long_accented, first_hundred + "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_first_prompt(c.raw), c.cleaned) << c.raw;
}

TEST_F(HomeFixture, ClaudeCodeFirstPromptComesFromTheTranscript) {
    transcript(ID, R"("  <system-reminder>ctx</system-reminder> Please refactor  ")");
    Session s = bare();
    s.firstPrompt = "stored prompt";
    // The lookup hands back the prompt exactly as recorded, tags and spaces included. Cleaning
    // happens in full_session, which also prefers this prompt over the stored one.
    EXPECT_EQ(find_first_prompt_raw_for_session(ID), "  <system-reminder>ctx</system-reminder> Please refactor  ");
    EXPECT_EQ(full_session(s)["firstPrompt"], "Please refactor");
}

TEST_F(HomeFixture, FirstPromptRules) {
    // The ids differ, so all four transcripts can lie side by side in one folder and each case
    // picks its own.
    constexpr const char* SYSTEM_ONLY = "1a1b2c3d-0000-4000-8000-000000000002";
    constexpr const char* LONG = "2a1b2c3d-0000-4000-8000-000000000003";
    constexpr const char* BLOCKS = "3a1b2c3d-0000-4000-8000-000000000004";
    constexpr const char* CODEX = "4a1b2c3d-0000-4000-8000-000000000005";
    // A text block is taken as the prompt whatever it holds; this one is only a system block.
    transcript(SYSTEM_ONLY, R"([{"type":"text","text":"<system-reminder>nothing else</system-reminder>\n "}])");
    transcript(LONG, "\"" + std::string(150, 'x') + "\"");
    // The image block holds no text and is passed over; the prompt is taken from the text block
    // after it.
    transcript(BLOCKS, R"([{"type":"image"},{"type":"text","text":"from a block"}])");
    // The file really exists under the id that the Codex case uses, so that case would fail if the
    // provider were ignored. The Cursor case reuses the long transcript's id for the same reason.
    transcript(CODEX, R"("codex transcripts are not looked up")");
    // The cut applies just to prompts found in a transcript: 150 characters there shrink to 100
    // plus dots, while the 120 stored characters of the case without a transcript come out whole.
    struct Case {
        SessionProvider provider;
        std::string id;
        std::string stored;
        std::string expected;
    } cases[] = {
        // A found prompt that cleans to nothing gives the empty text, not the stored prompt.
        {SessionProvider::ClaudeCode, SYSTEM_ONLY, "stored", ""},
        {SessionProvider::ClaudeCode, LONG, "stored", std::string(100, 'x') + "..."},
        {SessionProvider::ClaudeCode, BLOCKS, "stored", "from a block"},
        // No transcript: the stored prompt, stripped and trimmed but not cut.
        {SessionProvider::ClaudeCode, "9a1b2c3d-0000-4000-8000-00000000000f",
         " <system-reminder>r</system-reminder> " + std::string(120, 's') + " ", std::string(120, 's')},
        // An id that could leave the projects folder is never looked up.
        {SessionProvider::ClaudeCode, "../" + std::string(LONG), " stored ", "stored"},
        // Other providers always use the stored prompt.
        {SessionProvider::Codex, CODEX, "  codex prompt\n", "codex prompt"},
        {SessionProvider::Cursor, LONG, "cursor", "cursor"},
    };
    for (const auto& c : cases) {
        Session s = bare(c.provider, c.id);
        s.firstPrompt = c.stored;
        EXPECT_EQ(full_session(s)["firstPrompt"], c.expected) << c.id;
    }
}

TEST(FirstPromptNoHome, NothingFoundWithoutAHomeFolderTranscript) {
    // The folder has no .claude directory inside, so a missing tree counts as nothing found and is
    // not an error. An empty id gives the same answer.
    TempDir empty;
    EnvGuard env;
    env.set("HOME", empty.path().string());
    EXPECT_EQ(find_first_prompt_raw_for_session(ID), std::nullopt);
    EXPECT_EQ(find_first_prompt_raw_for_session(""), std::nullopt);
}

// ---- task progress -----------------------------------------------------------------------------

TEST(TaskProgress, CountsAndCurrentTask) {
    // Status must match "completed" or "in_progress" exactly, including case; anything else counts
    // towards the total alone. The list with "done", an array as status, a bare text, a number and
    // a record without status therefore gives zero for both counts but a total of 5. With no
    // records there is no progress object at all.
    struct Case {
        const char* records;
        std::optional<const char*> progress;
    } cases[] = {
        {"[]", std::nullopt},
        {R"([{"status":"in_progress","subject":"A"},{"status":"in_progress"},{"status":"completed"}])",
         R"({"completed":1,"currentTask":"A","inProgress":2,"total":3})"},
        {R"([{"status":"in_progress","subject":7}])", R"({"completed":0,"currentTask":null,"inProgress":1,"total":1})"},
        // The first in-progress record with a text subject, in record order.
        {R"([{"status":"in_progress","subject":null},{"status":"pending","subject":"P"},)"
         R"({"status":"in_progress","subject":"B"}])",
         R"({"completed":0,"currentTask":"B","inProgress":2,"total":3})"},
        {R"([{"status":"done"},{"status":["completed"]},"completed",7,{"subject":"x"}])",
         R"({"completed":0,"currentTask":null,"inProgress":0,"total":5})"},
        {R"([{"status":"COMPLETED"},{"status":"completed"},{"status":"completed"}])",
         R"({"completed":2,"currentTask":null,"inProgress":0,"total":3})"},
    };
    for (const auto& c : cases) {
        const auto records = parse(c.records);
        // task_progress takes a plain vector of values, so the parsed array is copied out element
        // by element in its original order, which decides the current task.
        const std::vector<Value> list(records.begin(), records.end());
        const auto progress = task_progress(list);
        if (c.progress) {
            // ASSERT ends the test here, since the next line dereferences the optional.
            ASSERT_TRUE(progress) << c.records;
            EXPECT_EQ(write(*progress), *c.progress) << c.records;
        } else {
            EXPECT_FALSE(progress) << c.records;
        }
    }
}

TEST_F(HomeFixture, TaskProgressOnlyForClaudeCodeSessionsWithRecords) {
    constexpr const char* EMPTY = "5a1b2c3d-0000-4000-8000-000000000006";
    task(ID, "1.json", R"({"id":"1","status":"completed","subject":"one"})");
    task(ID, "2.json", R"({"id":"2","status":"in_progress","subject":"two"})");
    // Must be ignored by the reader: the total expected below is 2, for the two .json records.
    task(ID, "notes.txt", "not a task");
    // A task folder that exists but holds no records has to behave like having no tasks, so the
    // member is left out.
    fs::create_directories(home_ / ".claude" / "tasks" / EMPTY);

    EXPECT_EQ(write(full_session(bare())["taskProgress"]),
              R"({"completed":1,"currentTask":"two","inProgress":1,"total":2})");
    EXPECT_FALSE(full_session(bare(SessionProvider::ClaudeCode, EMPTY)).contains("taskProgress"));
    // Uses the id that does have task records, so the provider alone explains the missing member.
    // The compact check below rests on the same records.
    EXPECT_FALSE(full_session(bare(SessionProvider::Codex, ID)).contains("taskProgress"));
    EXPECT_FALSE(compact_session(bare()).contains("taskProgress"));
}

// ---- documents ---------------------------------------------------------------------------------

TEST(Documents, ListDocumentHoldsDiagnosticsBesideTheSessions) {
    session::source::DetectionDiagnostics diagnostics;
    // Both lists are printed as empty arrays and the counters as zeros, so readers of the document
    // find the same keys when nothing was detected.
    EXPECT_EQ(write(list_document({}, diagnostics)),
              R"({"diagnostics":{"claudeProcessesFound":0,"fdaLikelyNeeded":false,"hiddenClaudeSessions":[],)"
              R"("processesWithCwd":0},"sessions":[]})");
    EXPECT_EQ(write(list_document({}, diagnostics), Layout::Pretty),
              "{\n"
              "  \"diagnostics\": {\n"
              "    \"claudeProcessesFound\": 0,\n"
              "    \"fdaLikelyNeeded\": false,\n"
              "    \"hiddenClaudeSessions\": [],\n"
              "    \"processesWithCwd\": 0\n"
              "  },\n"
              "  \"sessions\": []\n"
              "}");

    diagnostics.claude_processes_found = 3;
    diagnostics.processes_with_cwd = 2;
    // The order is working folder, parent process id, own process id, reason. The empty braces
    // leave the reason at its default, printed as "childSessionMarker".
    diagnostics.hidden_claude_sessions.push_back({"/w", 77, 78, {}});
    // Unknown values are printed as null here, so each hidden entry keeps the same four keys;
    // session objects drop such members instead.
    diagnostics.hidden_claude_sessions.push_back({std::nullopt, std::nullopt, 79, {}});
    // The second entry is not a session at all. It comes out unchanged, which shows that the list
    // wraps ready-made objects without checking or completing them.
    const auto document = list_document({compact_session(bare()), Value{{"b", 1}}}, diagnostics);
    EXPECT_EQ(write(document["diagnostics"]),
              R"({"claudeProcessesFound":3,"fdaLikelyNeeded":false,"hiddenClaudeSessions":[)"
              R"({"cwd":"/w","parentClaudePid":77,"pid":78,"reason":"childSessionMarker"},)"
              R"({"cwd":null,"parentClaudePid":null,"pid":79,"reason":"childSessionMarker"}],"processesWithCwd":2})");
    // Stops the test on a wrong count, before the elements are indexed.
    ASSERT_EQ(document["sessions"].size(), 2u);
    EXPECT_EQ(document["sessions"][0]["id"], ID);
    EXPECT_EQ(document["sessions"][1], Value({{"b", 1}}));
}

TEST(Documents, StatusDocument) {
    EXPECT_EQ(write(status_document({})), R"({"byProject":{},"byStatus":{},"needsPermission":[],"total":0})");

    std::vector<Session> sessions;
    // The name is read from s.id because the parameter id has already been moved from. It makes
    // each name differ, so a mixed-up entry in the result would show.
    auto add = [&](SessionProvider provider, std::string id, std::string project, SessionStatus status,
                   std::optional<std::string> tool = std::nullopt) {
        Session s = bare(provider, std::move(id));
        s.projectPath = std::move(project);
        s.status = status;
        s.pendingToolName = std::move(tool);
        s.sessionName = "n-" + s.id;
        sessions.push_back(std::move(s));
    };
    add(SessionProvider::ClaudeCode, "c1", "/b", SessionStatus::NeedsAttention, "Bash");
    add(SessionProvider::Codex, "x1", "/a", SessionStatus::Working);
    add(SessionProvider::Cursor, "u1", "/b", SessionStatus::NeedsAttention);
    add(SessionProvider::Pi, "p1", "", SessionStatus::Working);
    // Just statuses and projects that occur get a counter, and a session without a project is
    // counted under the empty key. The two NeedsAttention sessions are listed in input order; the
    // status alone selects them, so u1 appears with a null tool name.
    EXPECT_EQ(write(status_document(sessions)),
              R"({"byProject":{"":1,"/a":1,"/b":2},"byStatus":{"NeedsAttention":2,"Working":2},)"
              R"("needsPermission":[)"
              R"({"id":"c1","pendingToolName":"Bash","provider":"claudeCode","sessionKey":"claudeCode:c1","sessionName":"n-c1"},)"
              R"({"id":"u1","pendingToolName":null,"provider":"cursor","sessionKey":"cursor:u1","sessionName":"n-u1"}],)"
              R"("total":4})");
}

TEST(Documents, TasksDocument) {
    // Pending means whatever is neither completed nor in progress, unlike in the status text:
    // "done", the record without a status and the real "pending" one give 5 - 1 - 1 = 3.
    const auto records = parse(R"([{"id":"1","status":"completed","subject":"a","z":1.5,"a":true},)"
                               R"({"id":"2","status":"in_progress"},{"id":"3","status":"done"},{"id":"4"},)"
                               R"({"id":"5","status":"pending"}])");
    // Leaving the provider out prints claudeCode, the same as naming it in the second call.
    // Records pass through whole, including members the counts do not use, with their keys sorted.
    auto document = tasks_document("s-1", std::nullopt, std::vector<Value>(records.begin(), records.end()));
    EXPECT_EQ(write(document),
              R"({"completed":1,"inProgress":1,"pending":3,"provider":"claudeCode","sessionId":"s-1","tasks":[)"
              R"({"a":true,"id":"1","status":"completed","subject":"a","z":1.5},{"id":"2","status":"in_progress"},)"
              R"({"id":"3","status":"done"},{"id":"4"},{"id":"5","status":"pending"}],"total":5})");
    // An empty task list still gives a complete document with zeros, where task_progress would
    // return nothing.
    EXPECT_EQ(write(tasks_document("s-2", SessionProvider::ClaudeCode, {})),
              R"({"completed":0,"inProgress":0,"pending":0,"provider":"claudeCode","sessionId":"s-2","tasks":[],"total":0})");
}

TEST(Documents, StopDocument) {
    // This is the largest 32-bit unsigned value; held as a signed 32-bit number it would be
    // printed as -1.
    EXPECT_EQ(write(stop_document(4294967295u)), R"({"pid":4294967295,"stopped":true})");
    EXPECT_EQ(write(stop_document(12), Layout::Pretty), "{\n  \"pid\": 12,\n  \"stopped\": true\n}");
}

}  // namespace
}  // namespace orvane::cli::session_json
