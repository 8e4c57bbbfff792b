// Every command that reads Claude Code's own files finds them in Claude Code's folder: ".claude"
// in the home folder, or wherever CLAUDE_CONFIG_DIR moves it. The same session, the same answers.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/orvane_run.hpp"
#include "cost/cost_fixture.hpp"
#include "support/time.hpp"

namespace orvane::cli_testing {
namespace {

using nlohmann::json;

constexpr const char* SESSION = "5e551011-0000-4000-8000-00000000c0de";
constexpr const char* PROMPT = "paint the zebra crossing";
constexpr const char* INDEXED_PROJECT = "/indexed/project";

// One live session in Claude Code's folder: its registry record, its transcript with a priced
// reply, its line in the prompt history and its project folder's sessions index.
void write_session(OrvaneHome& home) {
    auto& agent = home.start_agent(SESSION, "work-z", PROMPT, "Done.");
    home.list_agents({"idle"});
    const fs::path project = home.project_folder(agent.cwd);
    cost_testing::Reply reply;
    reply.session = SESSION;
    reply.cwd = agent.cwd.string();
    reply.usage = {1'000'000, 0};
    reply.timestamp = support::time::format_rfc3339(*support::time::from_unix_millis(agent.started_ms));
    cost_testing::append_file(project / (std::string(SESSION) + ".jsonl"), cost_testing::claude_reply(reply));
    detection_testing::write_file(
        home.claude_dir() / "history.jsonl",
        json{{"display", PROMPT}, {"timestamp", agent.started_ms}, {"project", agent.cwd.string()}, {"sessionId", SESSION}}
                .dump() +
            "\n");
    detection_testing::write_file(
        project / "sessions-index.json",
        json{{"version", 1},
             {"entries", json::array({{{"sessionId", SESSION}, {"fullPath", "/x"}, {"fileMtime", 1}, {"firstPrompt", PROMPT},
                                       {"messageCount", 2}, {"created", "c"}, {"modified", "m"}, {"gitBranch", ""},
                                       {"projectPath", INDEXED_PROJECT}, {"isSidechain", false}}})}}
            .dump());
}

struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string finds;  // what the document must show of the session
    std::function<bool(const json&)> shows;
};

// The value at a JSON pointer, or null when the document has none there.
json at(const json& d, const std::string& pointer) {
    const json::json_pointer p(pointer);
    return d.contains(p) ? d.at(p) : json();
}

const std::vector<Case>& cases() {
    static const std::vector<Case> table{
        {"list", {"list"}, "the session with its first prompt",
         [](const json& d) {
             return at(d, "/sessions").size() == 1 && at(d, "/sessions/0/id") == SESSION &&
                    at(d, "/sessions/0/firstPrompt") == PROMPT;
         }},
        {"view", {"view", SESSION}, "the conversation, opening with the prompt",
         [](const json& d) { return at(d, "/sessionId") == SESSION && at(d, "/messages/0/content") == PROMPT; }},
        {"cost", {"cost", "--session", SESSION}, "the session's priced reply",
         [](const json& d) { return at(d, "/sessionId") == SESSION && at(d, "/totalTokens") == 1'000'000; }},
        {"history", {"history"}, "one entry, the session, with its first prompt",
         [](const json& d) {
             return d.size() == 1 && at(d, "/0/sessionId") == SESSION && at(d, "/0/firstPrompt") == PROMPT;
         }},
        {"search", {"search", "zebra"}, "one hit, the session, its project from the sessions index",
         [](const json& d) {
             return at(d, "/hits").size() == 1 && at(d, "/hits/0/sessionId") == SESSION &&
                    at(d, "/hits/0/projectPath") == INDEXED_PROJECT;
         }},
    };
    return table;
}

TEST(ClaudeCodesFolder, EveryCommandFindsTheSessionWhereverTheFolderIs) {
    enum class Folder { home, moved, emptyVariable };
    for (const Folder folder : {Folder::home, Folder::moved, Folder::emptyVariable}) {
        const bool moved = folder == Folder::moved;
        std::optional<OrvaneHome> home;
        if (moved) {
            home.emplace(OrvaneHome::MovedConfig{});
        } else {
            home.emplace();
        }
        // Set but empty, as Claude Code reads it: unset.
        if (folder == Folder::emptyVariable) home->add_env("CLAUDE_CONFIG_DIR=");
        write_session(*home);
        for (const Case& c : cases()) {
            const std::string label = c.command + (moved                             ? " with CLAUDE_CONFIG_DIR"
                                                   : folder == Folder::emptyVariable ? " with CLAUDE_CONFIG_DIR empty"
                                                                                     : " without CLAUDE_CONFIG_DIR");
            const Ran ran = home->run(c.args);
            ASSERT_EQ(ran.code, 0) << label << ": " << ran.err;
            const json document = json::parse(ran.out, nullptr, false);
            ASSERT_FALSE(document.is_discarded()) << label << ": " << ran.out;
            EXPECT_TRUE(c.shows(document)) << label << " should show " << c.finds << ": " << ran.out;
        }
        if (moved) {
            EXPECT_FALSE(fs::exists(home->path() / ".claude" / "projects"));
        }
    }
}

// `list` keeps its titles in the cache folder of the base-directory convention, which ignores
// XDG_CACHE_HOME set empty or to a relative path.
TEST(CacheFolder, TheTitleStoreIsWhereTheBaseDirectoryConventionSays) {
    struct Row {
        const char* what;
        std::optional<std::string> value;  // none: unset
        fs::path store;                    // below the home, or absolute
    };
    detection_testing::TempDir elsewhere;
    const std::vector<Row> rows{
        {"unset", std::nullopt, ".cache/orvane/titles.json"},
        {"empty", "", ".cache/orvane/titles.json"},
        {"relative", "cache", ".cache/orvane/titles.json"},
        {"absolute", elsewhere.path().string(), elsewhere.path() / "orvane" / "titles.json"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        OrvaneHome home;
        if (row.value) home.add_env("XDG_CACHE_HOME=" + *row.value);
        write_session(home);
        const Ran ran = home.run({"list", "--compact"});
        ASSERT_EQ(ran.code, 0) << ran.err;
        EXPECT_TRUE(fs::exists(home.path() / row.store)) << ran.err;
    }
}

}  // namespace
}  // namespace orvane::cli_testing
