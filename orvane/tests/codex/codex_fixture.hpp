/*
 * Builds rollout text for the Codex tests and puts files into a chosen state. The record builders
 * all end in record(), which returns one JSON line with its line feed, so a test makes a rollout
 * by joining their results with + and writing the string to a file. append_file then lets that
 * file grow between two reads, and set_modified gives it an age. Since any write renews the
 * modification time, set_modified has to come after the last write.
 */
#pragma once
// Rollout records as Codex writes them (key order included), files with chosen modification
// times, and the captured rollouts of the real agent.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/fixture.hpp"

namespace orvane::codex_testing {

namespace fs = std::filesystem;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;
using Clock = std::chrono::system_clock;

inline fs::path fixture_dir() { return fs::path(TOVRIN_SOURCE_DIR) / "orvane/tests/fixtures/codex"; }
inline std::string fixture(std::string_view name) { return read_file(fixture_dir() / name); }

// One record line: "timestamp", "type", "payload" in Codex's order, line feed included.
inline std::string record(std::string_view timestamp, std::string_view type, const nlohmann::ordered_json& payload) {
    // ordered_json keeps the order of insertion; plain json would sort the keys and put "payload"
    // first.
    nlohmann::ordered_json line;
    line["timestamp"] = timestamp;
    line["type"] = type;
    line["payload"] = payload;
    // dump() without an indent escapes line feeds inside strings, so a record stays on one line.
    // It throws on invalid UTF-8, so tests of broken bytes write their lines by hand.
    return line.dump() + "\n";
}

inline std::string session_meta(std::string_view timestamp, std::string_view id, std::string_view cwd,
                                std::string_view originator, const nlohmann::ordered_json& source = "cli") {
    return record(timestamp, "session_meta",
                  {{"id", id}, {"timestamp", timestamp}, {"cwd", cwd}, {"originator", originator}, {"source", source}});
}

inline std::string event(std::string_view timestamp, std::string_view type, nlohmann::ordered_json payload = {}) {
    nlohmann::ordered_json p{{"type", type}};
    // Without a payload the value is null and the loop runs zero times. A payload key "type" would
    // replace the event type.
    for (auto& [key, value] : payload.items()) p[key] = value;
    return record(timestamp, "event_msg", p);
}

inline std::string message(std::string_view timestamp, std::string_view role, std::string_view text) {
    return record(timestamp, "response_item",
                  {{"type", "message"}, {"role", role}, {"content", {{{"type", "input_text"}, {"text", text}}}}});
}

// The arguments are passed as text that itself holds JSON, so they end up as an escaped string and
// not as a nested object. The call_id is the same for each call built here.
inline std::string function_call(std::string_view timestamp, std::string_view name, std::string_view arguments) {
    return record(timestamp, "response_item",
                  {{"type", "function_call"}, {"name", name}, {"arguments", arguments}, {"call_id", "call_1"}});
}

inline std::string token_usage(std::string_view timestamp) {
    return record(timestamp, "token_usage_record", {{"usage", {{"total_tokens", 19}}}});
}

// Sets the file's modification time `ago` before `now` (negative: in the future).
inline void set_modified(const fs::path& path, Clock::time_point when) {
    // Takes an absolute time, split into whole seconds and the nanoseconds left over: 1.5 s after
    // the epoch becomes 1 and 500,000,000.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = ns % 1'000'000'000;
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

// Appending leaves the existing bytes and the inode alone, which resumed reads depend on. The
// stream closes on return, so the bytes can be read right afterwards.
inline void append_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace orvane::codex_testing
