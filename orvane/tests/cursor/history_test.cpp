/*
 * Checks history, search, conversation reading and id listing in-process against transcripts on
 * disk. Each test fills its own temporary home through CursorHome, calls the function under test
 * with that home or its projects folder, and compares the result. Search takes its matcher and
 * snippet maker as callbacks, so the small functions at the top replace them with predictable
 * ones. Where several results come back, they are sorted before being compared by position.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "cursor/history.hpp"
#include "cursor/transcripts.hpp"
#include "cursor_fixture.hpp"

namespace orvane::cursor {
namespace {

using namespace cursor_testing;
using session::MessageType;

// Ignores the case flag and matches exactly, so any case folding a search test sees was done by
// the search before this call. An empty query matches nothing.
bool contains(std::string_view text, std::string_view query, bool) {
    return !query.empty() && text.find(query) != std::string_view::npos;
}
// Returns the message uncut, so a match in a non-empty message always yields a non-empty snippet
// and counts as a hit.
std::string whole(std::string_view message, std::string_view, std::string_view) { return std::string(message); }

TEST(CursorHistory, OneEntryPerOwnTranscriptWithOverlays) {
    TempDir home;
    CursorHome cursor(home.path());
    // The folder name itself holds a dash, so the key alone cannot tell my-app from my/app; the
    // test expects the real path back.
    fs::create_directories(home / "me" / "my-app");
    // Drops the leading slash and turns the others into dashes: /tmp/x/me/my-app becomes
    // tmp-x-me-my-app.
    std::string key = (home / "me" / "my-app").string().substr(1);
    std::replace(key.begin(), key.end(), '/', '-');
    // The display text must skip the assistant line, lose the timestamp, tags and padding, and
    // keep all 300 characters.
    cursor.transcript(key, S1, assistant("hi") + user("<timestamp>t</timestamp><user_query>  " + std::string(300, 'q') +
                                                      " </user_query>"));
    cursor.transcript(key, S2, assistant("no user"));
    cursor.subagent(key, S1, SUB, user("sub"));
    // The same id in two projects: the newer one stays.
    cursor.transcript("older", S3, user("old"), 500);
    cursor.transcript("newer", S3, user("new"), 5);

    // Passed in directly, so no database is needed. The overlay covers S2 alone, whose title and
    // project path must come from it.
    OverlayMap overlays{{S2, ComposerOverlay{"Named", "/ws/place", std::nullopt, false}}};
    auto entries = cursor_history_entries_with(home.path(), overlays);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
    // Five files give three entries: the sub-agent and the older copy of S3 drop out. After
    // sorting, positions 0, 1 and 2 are S1, S2 and S3.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].display, std::string(300, 'q'));
    EXPECT_EQ(entries[0].project_path, (home / "me" / "my-app").string());
    EXPECT_EQ(entries[0].project_name, "my-app");
    EXPECT_FALSE(entries[0].cursor_title);
    EXPECT_EQ(entries[0].provider, "cursor");
    EXPECT_EQ(entries[0].surface, "cursor");
    EXPECT_EQ(entries[0].agent_kind, "root");
    EXPECT_GT(entries[0].timestamp, 0);
    EXPECT_EQ(entries[1].display, NO_CONVERSATION_YET);
    EXPECT_EQ(entries[1].project_path, "/ws/place");
    EXPECT_EQ(entries[1].cursor_title, "Named");
    EXPECT_EQ(entries[2].display, "new");
    EXPECT_EQ(entries[2].project_path, "/newer");
}

TEST(CursorHistory, HistoryEntriesUseTheDatabaseInTheHome) {
    TempDir home;
    CursorHome cursor(home.path());
    testing::EnvGuard env;
    // The fixture puts the database below .config, and this variable, if set, would point the
    // lookup elsewhere.
    env.unset("XDG_CONFIG_HOME");
    cursor.transcript("p", S1, user("a"));
    ComposerDb db(cursor.db());
    db.composer(S1, {{"name", "From db"}});
    std::optional<std::string> title;
    // An early call may return before the composer data is loaded, so the call is repeated until a
    // title appears. The entry itself must be there from the first call, since at(0) throws on an
    // empty list.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!title && std::chrono::steady_clock::now() < deadline) title = cursor_history_entries(home.path()).at(0).cursor_title;
    EXPECT_EQ(title, "From db");
}

TEST(CursorSearch, FindsOneHitPerTranscriptWithinTheFirst200Characters) {
    TempDir home;
    CursorHome cursor(home.path());
    cursor.transcript("p", S1, user("Find the NEEDLE here") + assistant("needle again"));
    // The 210 filler characters and a space put the match at offset 211, past the searched part,
    // so S2 gives no hit.
    cursor.transcript("p", S2, user(std::string(210, 'x') + " needle"));
    cursor.subagent("p", S1, SUB, user("needle in a sub-agent"));
    std::vector<std::string> tested;
    // Records the text that was matched, which may differ from the message handed over for the
    // snippet.
    auto recording = [&](std::string_view message, std::string_view test, std::string_view) {
        tested.emplace_back(test);
        return std::string(message);
    };
    auto hits = search_cursor_transcripts(home.path(), "needle", false, false, contains, recording);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].session_id, S1);
    EXPECT_EQ(hits[0].snippet, "Find the NEEDLE here");
    // One call shows that the search stopped at the first matching message of S1. The matched text
    // is lower-cased while the snippet above keeps its capitals.
    EXPECT_EQ(tested, std::vector<std::string>{"find the needle here"});
    EXPECT_EQ(hits[0].provider, "cursor");
    EXPECT_EQ(hits[0].surface, "cursor");
    EXPECT_EQ(hits[0].project_path, "/p");
    EXPECT_TRUE(hits[0].modified && hits[0].modified->ends_with("+00:00"));
    // Case-sensitive: the lower-case "needle" of the answer matches.
    hits = search_cursor_transcripts(home.path(), "NEEDLE", true, false, contains, whole);
    ASSERT_EQ(hits.size(), 1u);
    // An empty snippet records no hit.
    hits = search_cursor_transcripts(home.path(), "needle", false, false, contains,
                                     [](auto, auto, auto) { return std::string(); });
    EXPECT_TRUE(hits.empty());
}

TEST(CursorConversation, ReadsWholeMessagesAndReportsProgress) {
    TempDir home;
    CursorHome cursor(home.path());
    // Longer than the 200 characters search looks at, to show that reading a conversation does not
    // cut messages.
    const std::string long_text(300, 'l');
    const auto path = cursor.transcript("p", S1, user("go") + task_call("explore") + assistant(long_text));
    cursor.subagent("p", S1, SUB, user("sub"));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    auto record = [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };
    auto messages = find_cursor_conversation_under(cursor.projects(), S1, false, record);
    ASSERT_TRUE(messages) << messages.error();
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_EQ((*messages)[0].text, "go");
    EXPECT_EQ((*messages)[1].text, long_text);
    const auto size = fs::file_size(path);
    // Progress counts bytes of the file: one of 900 bytes reports 0 of 900, then 900 of 900. This
    // comes before the next lookup, which appends to the same vector.
    EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, size}, {size, size}}));
    messages = find_cursor_conversation_under(cursor.projects(), S1, true, record);
    // With the flag true the Task call appears between the two texts; with false it was left out.
    ASSERT_EQ(messages->size(), 3u);
    EXPECT_EQ((*messages)[1].kind, MessageType::ToolUse);
    // A sub-agent's transcript can also be opened by its own id.
    EXPECT_TRUE(find_cursor_conversation_under(cursor.projects(), SUB, false, record));

    auto missing = find_cursor_conversation_under(cursor.projects(), "nope", false, record);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Cursor session nope not found");
}

TEST(CursorConversation, AnUnreadableTranscriptReportsProgressOnce) {
    TempDir home;
    CursorHome cursor(home.path());
    cursor.transcript("p", S1, user("go"));
    // Sub-agent entries are listed without a type check: a folder in a transcript's place.
    const auto sub_dir = cursor.projects() / "p" / "agent-transcripts" / S1 / "subagents";
    // The name fits a transcript, so the lookup finds it, but reading a directory as a file fails.
    fs::create_directories(sub_dir / (std::string(SUB) + ".jsonl"));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    auto failed = find_cursor_conversation_under(cursor.projects(), SUB, false,
                                                 [&](auto d, auto t) { progress.emplace_back(d, t); });
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to read directory: ")) << failed.error();
    // A successful read reports twice; here the closing report never comes.
    EXPECT_EQ(progress.size(), 1u);
}

TEST(CursorIds, ListsIdsByPrefixIncludingSubagents) {
    TempDir home;
    CursorHome cursor(home.path());
    cursor.transcript("p", S1, user("a"));
    cursor.subagent("p", S1, SUB, user("a"));
    // An empty prefix matches both ids, and sorting puts the digits of S1 before the letters of
    // SUB.
    auto ids = list_session_ids(home.path(), "");
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{S1, SUB}));
    EXPECT_EQ(list_session_ids(home.path(), "aaaa"), std::vector<std::string>{SUB});
    // Prefixes are compared case-sensitively.
    EXPECT_TRUE(list_session_ids(home.path(), "AAAA").empty());
}

}  // namespace
}  // namespace orvane::cursor
