/*
 * Builds the parts of a fake Cursor home that the tests read back. Message helpers turn text into
 * JSON lines, a test joins them into a body, and CursorHome derives the path from project key and
 * session id, writes the body and then backdates the file. ComposerDb holds a live SQLite
 * connection, usually at the path CursorHome::db() gives, and stores composer JSON under prefixed
 * keys. The two classes share nothing but that path, so a test can leave the database out.
 */
#pragma once
// A Cursor home for tests: transcripts below ~/.cursor/projects, chat stores below
// ~/.cursor/chats, and the editor's composer database made with SQLite itself.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "detection/detection_fixture.hpp"
#include "testing/fixture.hpp"

namespace orvane::cursor_testing {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

inline constexpr const char* S1 = "11111111-1111-1111-1111-111111111111";
inline constexpr const char* S2 = "22222222-2222-2222-2222-222222222222";
inline constexpr const char* S3 = "33333333-3333-3333-3333-333333333333";
// Starts with letters where S1 to S3 are digits, so it sorts after them and the prefix "aaaa"
// picks it out alone.
inline constexpr const char* SUB = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// A UUID-shaped id made from a number.
inline std::string id(int n) { return fmt::format("{:08d}-0000-0000-0000-000000000000", n); }

// Polls the condition until it holds or a generous deadline passes.
template <class Test>
bool eventually(Test test, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (test()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check, so a condition that came true during the final sleep still counts and a zero
    // limit still tests once.
    return test();
}

// The innermost extra braces make content an array holding one object. dump() escapes line breaks
// in the text, so a message stays on one line of the transcript.
inline std::string user(const std::string& text) {
    return nlohmann::json{{"role", "user"}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}}.dump() +
           "\n";
}
inline std::string assistant(const std::string& text) {
    return nlohmann::json{{"role", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}}
               .dump() +
           "\n";
}
inline std::string task_call(const std::string& role) {
    return nlohmann::json{{"role", "assistant"},
                          {"message",
                           {{"content",
                             {{{"type", "tool_use"},
                               {"name", "Task"},
                               {"input", {{"subagent_type", role}, {"prompt", "look"}}}}}}}}}
               .dump() +
           "\n";
}
// Put last in a body to close the turn: the list test expects WaitingForInput for such a
// transcript and Working for a recent one without it.
inline std::string turn_ended() { return "{\"type\":\"turn_ended\"}\n"; }

// The age counts back from now; a negative one dates the file in the future.
inline void set_age(const fs::path& path, double seconds) { detection_testing::set_age(path, seconds); }

// ~/.cursor/projects/<key>/agent-transcripts/<session>/...
class CursorHome {
public:
    explicit CursorHome(const fs::path& home) : home_(home) {}

    fs::path projects() const { return home_ / ".cursor" / "projects"; }
    fs::path chats() const { return home_ / ".cursor" / "chats"; }
    fs::path db() const { return home_ / ".config" / "Cursor" / "User" / "globalStorage" / "state.vscdb"; }

    // The session id names both the folder and the file: key "p" and session S1 give
    // p/agent-transcripts/S1/S1.jsonl.
    fs::path transcript(const std::string& key, const std::string& session, const std::string& body,
                        double age_secs = 5) const {
        const auto path = projects() / key / "agent-transcripts" / session / (session + ".jsonl");
        write_file(path, body);
        // Must follow the write, which would set the modification time to now again.
        set_age(path, age_secs);
        return path;
    }
    // The parent is recorded in the path alone, and its own transcript is not created here.
    fs::path subagent(const std::string& key, const std::string& parent, const std::string& id, const std::string& body,
                      double age_secs = 5) const {
        const auto path = projects() / key / "agent-transcripts" / parent / "subagents" / (id + ".jsonl");
        write_file(path, body);
        set_age(path, age_secs);
        return path;
    }
    // The content is a placeholder and no SQLite database; the list tests need a file that a
    // process can hold open.
    fs::path chat_store(const std::string& workspace, const std::string& chat) const {
        const auto path = chats() / workspace / chat / "store.db";
        write_file(path, "chat");
        return path;
    }

private:
    fs::path home_;
};

// A state.vscdb in WAL mode with the cursorDiskKV table.
class ComposerDb {
public:
    explicit ComposerDb(fs::path path) : path_(std::move(path)) {
        // SQLite creates a missing database file but not its missing folders.
        fs::create_directories(path_.parent_path());
        if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot create database");
        // WAL lets the code under test read while this connection stays open.
        exec("PRAGMA journal_mode=WAL");
        // The conflict clause makes a plain INSERT replace the row when its key exists.
        exec("CREATE TABLE IF NOT EXISTS cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
    }
    ~ComposerDb() { sqlite3_close_v2(db_); }
    ComposerDb(const ComposerDb&) = delete;
    ComposerDb& operator=(const ComposerDb&) = delete;

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // Copied first, because the message belongs to SQLite and is freed before the throw.
            std::string text = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(text);
        }
    }
    void put(const std::string& key, const std::string& value) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO cursorDiskKV(key, value) VALUES (?, ?)", -1, &s, nullptr);
        sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, value.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(s);
        sqlite3_finalize(s);
        // Checked after finalize, so the statement is released on failure too.
        if (rc != SQLITE_DONE) throw std::runtime_error("insert failed");
    }
    // Stores the value as a BLOB instead of TEXT, with an explicit length, so embedded zero bytes
    // survive where put would stop at the first.
    void put_blob(const std::string& key, const std::string& value) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO cursorDiskKV(key, value) VALUES (?, ?)", -1, &s, nullptr);
        sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(s, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        sqlite3_step(s);
        sqlite3_finalize(s);
    }
    void composer(const std::string& id, const nlohmann::json& data) { put("composerData:" + id, data.dump()); }

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    sqlite3* db_ = nullptr;
};

}  // namespace orvane::cursor_testing
