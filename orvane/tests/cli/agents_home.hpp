/*
 * Writes agent session files into a fixed folder layout below a folder the caller gives. Each path
 * builder puts the session id into the file name, writes the body it is handed and returns the
 * path, so a test can place one file alone or call fill_agents_home for the whole set. Two of that
 * set's bodies are composed here as JSON lines and two are copied from fixture files, so tests can
 * search for the composed text by its known words.
 */
#pragma once
// A home folder holding one stored session of each agent that keeps files: a Claude Code
// transcript, a Codex rollout and a Pi transcript captured from real runs, and a Cursor agent
// transcript. The Codex and Pi ids share the prefix "01a26f73-".

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "testing/fixture.hpp"

namespace orvane::cli_testing {

namespace fs = std::filesystem;

inline constexpr const char* CLAUDE_ID = "abc12345-0000-4000-8000-000000000001";
inline constexpr const char* CODEX_ID = "01a26f73-08e7-7993-b12d-42565d085813";
inline constexpr const char* PI_ID = "01a26f73-de48-779f-aea0-55383578ded5";
inline constexpr const char* CURSOR_ID = "cccccccc-1111-4111-8111-000000000001";

// Resolves against the source tree named by the build's TOVRIN_SOURCE_DIR macro, which must be
// defined wherever this header is included.
inline fs::path captured_fixture(const std::string& name) {
    return fs::path(TOVRIN_SOURCE_DIR) / "orvane/tests/fixtures" / name;
}

// Ten Claude Code messages: five prompts, each answered; the first prompt carries a system block.
inline std::string ten_message_transcript() {
    std::string out;
    for (int i = 0; i < 5; ++i) {
        // Starting at 10 keeps the seconds at two digits, as the timestamp form needs. The same
        // number ends the ids: i = 0 gives u10 at 10:00:10.000, then a10 with message id m10 at
        // 10:00:10.500.
        const std::string second = std::to_string(10 + i);
        std::string prompt = "prompt " + std::to_string(i);
        if (i == 0) prompt += " <system-reminder>hidden</system-reminder>";
        out += nlohmann::json{{"type", "user"},
                              {"uuid", "u" + second},
                              {"timestamp", "2026-12-13T10:00:" + second + ".000Z"},
                              {"message", {{"role", "user"}, {"content", prompt}}}}
                   .dump() +
               "\n";
        out += nlohmann::json{{"type", "assistant"},
                              {"uuid", "a" + second},
                              {"timestamp", "2026-12-13T10:00:" + second + ".500Z"},
                              {"message",
                               {{"model", "claude-x"},
                                {"id", "m" + second},
                                {"role", "assistant"},
                                {"content", {{{"type", "text"}, {"text", "answer " + std::to_string(i)}}}}}}}
                   .dump() +
               "\n";
    }
    return out;
}

inline fs::path claude_transcript(const fs::path& claude_dir, const std::string& project, const std::string& id,
                                  const std::string& body) {
    const fs::path path = claude_dir / "projects" / project / (id + ".jsonl");
    testing::write_file(path, body);
    return path;
}

// The date appears twice, as the folders in day and inside stamp, and nothing ties the two
// together: a caller that changes one should pass the other to match.
inline fs::path codex_rollout(const fs::path& home, const std::string& id, const std::string& body,
                              const std::string& day = "2026/12/13", const std::string& stamp = "2026-12-13T12-48-59") {
    const fs::path path = home / ".codex" / "sessions" / day / ("rollout-" + stamp + "-" + id + ".jsonl");
    testing::write_file(path, body);
    return path;
}

inline fs::path pi_transcript(const fs::path& home, const std::string& id, const std::string& body,
                              const std::string& folder = "--home-dev-project-a--") {
    const fs::path path = home / ".pi" / "agent" / "sessions" / folder / ("2026-12-13T12-49-54-250Z_" + id + ".jsonl");
    testing::write_file(path, body);
    return path;
}

// The id is both the name of the session's own folder and the stem of the file in it.
inline fs::path cursor_transcript(const fs::path& home, const std::string& id, const std::string& body) {
    const fs::path path =
        home / ".cursor" / "projects" / "home-dev-project-c" / "agent-transcripts" / id / (id + ".jsonl");
    testing::write_file(path, body);
    return path;
}

// The extra braces around the text block make content an array holding one object; with one pair
// fewer it would be the object itself.
inline std::string cursor_line(const std::string& role, const std::string& text) {
    return nlohmann::json{{"role", role}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}}.dump() +
           "\n";
}

// One session of each agent below `home`.
inline void fill_agents_home(const fs::path& home) {
    claude_transcript(home / ".claude", "-home-dev-project", CLAUDE_ID, ten_message_transcript());
    codex_rollout(home, CODEX_ID, testing::read_file(captured_fixture("codex/exec-hello.jsonl")));
    pi_transcript(home, PI_ID, testing::read_file(captured_fixture("pi/print-tool-run.jsonl")));
    cursor_transcript(home, CURSOR_ID, cursor_line("user", "cursor question") + cursor_line("assistant", "cursor answer"));
}

}  // namespace orvane::cli_testing
