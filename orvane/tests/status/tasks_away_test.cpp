// Task lists read from a temporary home folder, and the away summary: what a session waits for,
// the assistant preview line and the text blocks of a message.

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "session/away.hpp"
#include "claude/tasks.hpp"
#include "status_fixtures.hpp"

namespace {

using namespace status_test;
using orvane::session::enrichment::WaitingFor;
using orvane::session::SessionStatus;
namespace away = orvane::session::away;
namespace tasks = orvane::claude::tasks;
namespace fs = std::filesystem;
namespace json = orvane::support::json;

// Reduces tasks to their subjects for short comparisons. A value that is not an object, or an
// object with no subject, shows as "?", so it still takes its place in the order.
std::vector<std::string> subjects(const std::vector<json::Value>& list) {
    std::vector<std::string> out;
    for (const auto& task : list) out.push_back(task.is_object() ? task.value("subject", std::string("?")) : "?");
    return out;
}

// The id is raw JSON, which lets a test write the quoted text "3" or the bare number 3; the reader
// treats the two differently.
std::string task(std::string_view id_json, std::string_view subject) {
    return std::string(R"({"id":)") + std::string(id_json) + R"(,"subject":")" + std::string(subject) +
           R"(","status":"pending"})";
}

// The key is the id read as an unsigned 32-bit number from a JSON string. "+7" gives 7 and
// "4294967295" is the largest that fits. One more than that, "-4", "abc", the bare number 3 and a
// record that is not an object all fall back to 0 and sort first.
TEST(ReadSessionTasks, SortedByNumericIdStableForKeyZero) {
    TempDir dir;
    const fs::path folder = dir / ".claude" / "tasks" / "s1";
    // Listing order is the file system's; the key-0 tasks must keep it among themselves.
    write_file(folder / "a.json", task(R"("10")", "ten"));
    write_file(folder / "b.json", task(R"("2")", "two"));
    write_file(folder / "c.json", task(R"("1")", "one"));
    write_file(folder / "d.json", task("3", "number"));
    write_file(folder / "e.json", task(R"("abc")", "letters"));
    write_file(folder / "f.json", task(R"("-4")", "minus"));
    write_file(folder / "g.json", task(R"("4294967296")", "too big"));
    write_file(folder / "h.json", task(R"("+7")", "plus seven"));
    write_file(folder / "i.json", task(R"("4294967295")", "max"));
    write_file(folder / "j.json", R"(["not an object"])");

    // Directory order is unspecified, so the test lists the folder itself and derives the expected
    // order of the key-0 files from that. This relies on an unchanged folder being listed the same
    // way twice.
    std::vector<std::string> listed;
    for (const auto& item : fs::directory_iterator(folder)) listed.push_back(item.path().filename().string());
    const std::vector<std::string> key_zero_files{"d.json", "e.json", "f.json", "g.json", "j.json"};
    std::vector<std::string> key_zero_in_listing_order;
    for (const auto& name : listed) {
        if (std::find(key_zero_files.begin(), key_zero_files.end(), name) != key_zero_files.end()) {
            key_zero_in_listing_order.push_back(name);
        }
    }
    const std::map<std::string, std::string> subject_of{{"d.json", "number"}, {"e.json", "letters"},
                                                        {"f.json", "minus"},  {"g.json", "too big"},
                                                        {"j.json", "?"}};

    auto result = tasks::read_session_tasks_in(dir.path(), "s1");
    ASSERT_TRUE(result.has_value()) << result.error();
    std::vector<std::string> expected;
    for (const auto& name : key_zero_in_listing_order) expected.push_back(subject_of.at(name));
    // The remaining tasks follow by key: 1, 2, 7, 10 and 4294967295.
    for (const char* s : {"one", "two", "plus seven", "ten", "max"}) expected.emplace_back(s);
    EXPECT_EQ(subjects(*result), expected);
}

TEST(ReadSessionTasks, OnlyReadableJsonFilesNamedJson) {
    TempDir dir;
    const fs::path folder = dir / ".claude" / "tasks" / "s1";
    write_file(folder / "1.json", task(R"("1")", "kept"));
    // The extension match is case-sensitive, so this valid task is left out.
    write_file(folder / "2.JSON", task(R"("2")", "capitals"));
    write_file(folder / "3.json.bak", task(R"("3")", "backup"));
    // To std::filesystem a leading dot belongs to the stem, so this name has no extension.
    write_file(folder / ".json", task(R"("4")", "dot file"));
    write_file(folder / "5.json", "{not json");
    // A quoted string holding the byte 0xFF, which can never occur in UTF-8. Like the broken and
    // empty files around it, it is skipped without failing the whole read.
    write_file(folder / "6.json", "\"\xff\"");
    write_file(folder / "7.json", "");
    fs::create_directories(folder / "8.json");
    // A named pipe with no writer: an ordinary blocking open for reading would wait forever, so a
    // reader that did not rule out such files would hang here.
    ASSERT_EQ(::mkfifo((folder / "9.json").c_str(), 0600), 0);

    auto result = tasks::read_session_tasks_in(dir.path(), "s1");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(subjects(*result), std::vector<std::string>{"kept"});
    // The task comes back as the whole JSON record, not just the fields used for sorting.
    EXPECT_EQ((*result)[0], json::Value::parse(task(R"("1")", "kept")));
}

TEST(ReadSessionTasks, MissingFolderUnsafeIdAndUnlistableFolder) {
    TempDir dir;
    // A session with no folder is a normal state, reported as an empty list and not as an error.
    auto none = tasks::read_session_tasks_in(dir.path(), "no-such-session");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    // An id that could leave the tasks folder reads nothing, even where a folder exists.
    write_file(dir / ".claude" / "elsewhere" / "1.json", task(R"("1")", "outside"));
    // With std::filesystem, joining "/abs" to a folder discards the folder, and an empty id would
    // name the tasks folder itself.
    for (const char* id : {"../elsewhere", "", "a/b", "/abs"}) {
        auto result = tasks::read_session_tasks_in(dir.path(), id);
        ASSERT_TRUE(result.has_value()) << id;
        EXPECT_TRUE(result->empty()) << id;
    }

    // A plain file in place of the folder cannot be listed. Unlike a missing folder, this is an
    // error.
    write_file(dir / ".claude" / "tasks" / "file-not-folder", "x");
    auto not_folder = tasks::read_session_tasks_in(dir.path(), "file-not-folder");
    ASSERT_FALSE(not_folder.has_value());
    EXPECT_TRUE(not_folder.error().starts_with("Failed to read tasks dir: ")) << not_folder.error();
}

TEST(ReadSessionTasks, UsesClaudeCodesFolder) {
    FakeHome home;
    // Both folders hold the same session and file name, so only the subject tells which one was
    // read. The configured folder wins while the variable is set.
    write_file(home.config / "tasks" / "s1" / "1.json", task(R"("1")", "configured task"));
    write_file(home.home / ".claude" / "tasks" / "s1" / "1.json", task(R"("1")", "home task"));
    auto result = tasks::read_session_tasks("s1");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(subjects(*result), std::vector<std::string>{"configured task"});

    // Destroyed before home, so it first puts back the fake folder's value and FakeHome then
    // restores the original. The second read also shows that the variable is looked up on each
    // call.
    ScopedEnv unset("CLAUDE_CONFIG_DIR", std::nullopt);
    result = tasks::read_session_tasks("s1");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(subjects(*result), std::vector<std::string>{"home task"});
}

TEST(WaitingForTest, Table) {
    struct Case {
        SessionStatus status;
        std::optional<std::string> pending;
        std::optional<WaitingFor> expected;
    };
    // WaitingForInput ignores the pending name, and Working and Connecting give nothing. Under
    // NeedsAttention both question names map to a question, and a blank name to plain attention.
    // Other names become an approval with the text untouched: " Bash " keeps its spaces.
    const std::vector<Case> cases{
        {SessionStatus::WaitingForInput, std::nullopt, WaitingFor::input()},
        {SessionStatus::WaitingForInput, "Bash", WaitingFor::input()},
        {SessionStatus::NeedsAttention, std::nullopt, WaitingFor::attention()},
        {SessionStatus::NeedsAttention, "AskUserQuestion", WaitingFor::question()},
        {SessionStatus::NeedsAttention, "Question", WaitingFor::question()},
        {SessionStatus::NeedsAttention, "Bash", WaitingFor::approval("Bash")},
        {SessionStatus::NeedsAttention, " Bash ", WaitingFor::approval(" Bash ")},
        {SessionStatus::NeedsAttention, "", WaitingFor::attention()},
        {SessionStatus::NeedsAttention, "  \t", WaitingFor::attention()},
        {SessionStatus::Working, "Bash", std::nullopt},
        {SessionStatus::Connecting, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(away::waiting_for(c.status, c.pending), c.expected)
            << orvane::claude::status::json_name(c.status) << " " << c.pending.value_or("<none>");
    }
}

TEST(WaitingForTest, JsonForm) {
    // Only an approval carries a "tool" key; the other kinds are written with "kind" alone.
    EXPECT_EQ(json::Value(WaitingFor::approval("Bash")), json::Value::parse(R"({"kind":"approval","tool":"Bash"})"));
    EXPECT_EQ(json::Value(WaitingFor::question()), json::Value::parse(R"({"kind":"question"})"));
    EXPECT_EQ(json::Value(WaitingFor::attention()), json::Value::parse(R"({"kind":"attention"})"));
    EXPECT_EQ(json::Value(WaitingFor::input()), json::Value::parse(R"({"kind":"input"})"));
}

TEST(LastAssistantLine, StripsTrimsAndCuts) {
    EXPECT_EQ(away::last_assistant_line(std::nullopt), std::nullopt);
    EXPECT_EQ(away::last_assistant_line(std::string("")), std::nullopt);
    // The tagged block goes together with its content, leaving only whitespace, which counts as no
    // line at all.
    EXPECT_EQ(away::last_assistant_line(std::string("<system-reminder>x</system-reminder>\n  ")), std::nullopt);
    EXPECT_EQ(away::last_assistant_line(std::string("  All done.\n\nTests   pass. <command-name>/x</command-name>")),
              "All done. Tests pass.");
    // The limit is 140 characters before the dots: 140 pass unchanged, while 141 become 140 plus
    // "...", 143 in total.
    const std::string exact(140, 'a');
    EXPECT_EQ(away::last_assistant_line(exact), exact);
    EXPECT_EQ(away::last_assistant_line(exact + "b"), exact + "...");
    // Each é takes two bytes in UTF-8, so 141 of them are 282 bytes. The cut must count
    // characters; counting bytes would keep only 70.
    std::string wide;
    for (int i = 0; i < 141; ++i) wide += "é";
    std::string wide_cut;
    for (int i = 0; i < 140; ++i) wide_cut += "é";
    EXPECT_EQ(away::last_assistant_line(wide), wide_cut + "...");
}

TEST(MessageText, TextBlocksInOrder) {
    const auto blocks = json::Value::parse(R"([
        {"type":"text","text":"first"},
        {"type":"tool_use","text":"not text","name":"Bash"},
        {"type":"text","text":"second"},
        {"type":"text","text":3},
        {"type":"text"},
        "text",
        {"text":"no type"},
        {"type":"text","text":""}
    ])");
    // The list must outlive the texts, which are views into its strings.
    const std::vector<json::Value> list(blocks.begin(), blocks.end());
    const auto texts = away::message_text(list);
    // An empty text block is kept, while blocks with a missing or non-string text, or without the
    // text type, are skipped.
    EXPECT_EQ(texts, (std::vector<std::string_view>{"first", "second", ""}));
    // Equal addresses prove that the view points into the list and that no copy was made.
    EXPECT_EQ(texts[0].data(), list[0]["text"].get_ref<const std::string&>().data());
}

}  // namespace
