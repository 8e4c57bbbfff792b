/*
 * Writes session files at the paths where the program looks for them, all below one temporary
 * folder owned by Home. The transcript writers return the path, so that a test can go on to append
 * to the file, replace it or set its time; a time has to be set after the last write, which would
 * move it. Bodies come from the line builders at the end and from the Codex and Pi fixtures, and
 * can be joined because each built line ends in a newline.
 */
#pragma once
// A home folder holding the stored sessions of all four agents: Claude Code's prompt history and
// transcripts, Codex rollouts, Cursor agent transcripts and Pi transcripts.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "codex/codex_fixture.hpp"
#include "pi/pi_fixture.hpp"
#include "support/time.hpp"
#include "testing/fixture.hpp"

namespace orvane::history_testing {

namespace fs = std::filesystem;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;

// Milliseconds since the epoch as Codex and Pi write them.
inline std::string iso(std::int64_t ms) { return support::time::format_rfc3339(*support::time::from_unix_millis(ms)); }

// Counts from the epoch, so a negative number gives a time before 1970. The file must already
// exist.
inline void set_mtime_ms(const fs::path& path, std::int64_t ms) {
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    codex_testing::set_modified(path, when);
}

struct Home {
    TempDir dir{"orvane-history"};

    const fs::path& path() const { return dir.path(); }
    fs::path claude() const { return path() / ".claude"; }
    fs::path projects() const { return claude() / "projects"; }

    // ---- Claude Code ----
    void history_line(const nlohmann::json& line) const { history_raw(line.dump()); }
    // Appends the bytes as they are and adds the newline. Invalid UTF-8 has to come this way,
    // because dump() in history_line throws on it. Repeated calls add lines in the order of the
    // calls.
    void history_raw(std::string_view line) const {
        fs::create_directories(claude());
        codex_testing::append_file(claude() / "history.jsonl", std::string(line) + "\n");
    }
    fs::path transcript(std::string_view folder, std::string_view id, std::string_view body) const {
        const auto file = projects() / folder / (std::string(id) + ".jsonl");
        write_file(file, body);
        return file;
    }

    // ---- Codex: one rollout whose records run from `start_ms` to `end_ms` ----
    fs::path rollout(std::string_view id, std::int64_t start_ms, std::int64_t end_ms, std::string_view cwd,
                     std::string_view prompt, const nlohmann::ordered_json& source = "cli") const {
        // The folder's date is fixed, whatever the times passed in; those go only into the
        // records.
        const auto file = path() / ".codex" / "sessions" / "2026" / "01" / "05" / ("rollout-" + std::string(id) + ".jsonl");
        std::string body = codex_testing::session_meta(iso(start_ms), id, cwd, "codex_cli_rs", source);
        body += codex_testing::event(iso(end_ms), "user_message", {{"message", prompt}});
        body += codex_testing::message(iso(end_ms), "user", prompt);
        write_file(file, body);
        return file;
    }

    // ---- Pi ----
    fs::path pi_transcript(std::string_view folder, std::string_view file_name, std::string_view body) const {
        // The caller gives the whole file name, and the session's id is the part after the
        // underscore: "2026-01-05_p-tie.jsonl" is listed as "p-tie".
        const auto file = path() / ".pi" / "agent" / "sessions" / folder / file_name;
        write_file(file, body);
        return file;
    }

    // ---- Cursor ----
    fs::path cursor_transcript(std::string_view key, std::string_view session, std::string_view body) const {
        // The session's id is used twice, for the folder and for the file in it.
        const auto file = path() / ".cursor" / "projects" / key / "agent-transcripts" / session / (std::string(session) + ".jsonl");
        write_file(file, body);
        return file;
    }
};

// The text is escaped by dump(), so quotes and line breaks in it still give one line.
inline std::string claude_user(std::string_view text, std::string_view cwd = "/home/u/app") {
    return nlohmann::json{{"type", "user"}, {"cwd", cwd}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}
inline std::string claude_assistant(std::initializer_list<std::string_view> texts) {
    // Made an array from the start, so an empty list of texts gives [] and not null.
    nlohmann::json blocks = nlohmann::json::array();
    for (const auto t : texts) blocks.push_back({{"type", "text"}, {"text", t}});
    return nlohmann::json{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", blocks}}}}.dump() + "\n";
}
// Wraps the text in the tags that Cursor puts round a prompt. No time is written, so a session
// made of this line is dated by its file.
inline std::string cursor_user(std::string_view text) {
    return nlohmann::json{{"role", "user"}, {"message", {{"content", {{{"type", "text"}, {"text", "<user_query>" + std::string(text) + "</user_query>"}}}}}}}
               .dump() +
           "\n";
}

}  // namespace orvane::history_testing
