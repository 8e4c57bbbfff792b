/*
 * Builds the text and files that cost tests read. Each record starts as an ordered JSON value and
 * leaves as one newline-ended string, so a whole transcript is those strings joined in the order a
 * test wants. The structs carry defaults, so a test sets just the fields it is about. The builders
 * return text and touch no disk; a test that fixes a file's time must call set_mtime after its
 * last write, because writing moves the time again. The large cache skips the text and fills the
 * cache value directly.
 */
#pragma once
// Lines of Claude Code transcripts, Codex rollouts and Pi transcripts as the agents write them
// (the keys the cost pass reads, in the agents' order), and files with chosen modification times.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cost/cache.hpp"
#include "testing/fixture.hpp"

namespace orvane::cost_testing {

namespace fs = std::filesystem;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;
using Json = nlohmann::ordered_json;

// dump() without an indent escapes newlines inside strings, so one record stays on one physical
// line whatever its text holds.
inline std::string line(const Json& record) { return record.dump() + "\n"; }

// A typed prompt of a Claude Code session.
inline std::string claude_prompt(std::string_view session, std::string_view text, std::string_view timestamp,
                                 std::string_view cwd = "/home/dev/alpha") {
    return line({{"parentUuid", nullptr}, {"isSidechain", false}, {"type", "user"},
                 {"message", {{"role", "user"}, {"content", text}}}, {"uuid", "u-1"}, {"timestamp", timestamp},
                 {"cwd", cwd}, {"sessionId", session}, {"version", "2.1.346"}});
}

struct Usage {
    std::uint64_t input = 0, output = 0, cache_creation = 0, cache_read = 0;
    std::string speed = "standard";
};

// Two replies left at the defaults carry the same message and request ids; give them different ids
// when they must count as different messages.
struct Reply {
    std::string session;
    std::string model = "claude-sonnet-4-5-20250929";
    std::string timestamp = "2026-11-30T10:00:01.000Z";
    std::string cwd = "/home/dev/alpha";
    Usage usage;
    // Absent ids are left out of the line.
    std::optional<std::string> message_id = "msg_1";
    std::optional<std::string> request_id = "req_1";
    std::string text = "Done.";
};

// One assistant line with usage, shaped as Claude Code 2.1 writes it.
inline std::string claude_reply(const Reply& r) {
    Json message{{"type", "message"}, {"role", "assistant"}, {"model", r.model}};
    // Rebuilt rather than extended, because an ordered object appends new keys: an id added to the
    // finished message would come after "model" instead of first.
    if (r.message_id) message = Json{{"id", *r.message_id}, {"type", "message"}, {"role", "assistant"}, {"model", r.model}};
    // The explicit array keeps the content a list of one block.
    message["content"] = Json::array({{{"type", "text"}, {"text", r.text}}});
    message["stop_reason"] = "end_turn";
    message["usage"] = {{"input_tokens", r.usage.input},
                        {"cache_creation_input_tokens", r.usage.cache_creation},
                        {"cache_read_input_tokens", r.usage.cache_read},
                        {"output_tokens", r.usage.output},
                        {"service_tier", "standard"},
                        {"speed", r.usage.speed}};
    Json record{{"parentUuid", "u-1"}, {"isSidechain", false}, {"message", message}};
    // Added at this point so that, when present, it falls between "message" and "type"; this is
    // why the record is filled in steps.
    if (r.request_id) record["requestId"] = *r.request_id;
    record["type"] = "assistant";
    record["uuid"] = "a-1";
    record["timestamp"] = r.timestamp;
    record["cwd"] = r.cwd;
    record["sessionId"] = r.session;
    record["version"] = "2.1.346";
    return line(record);
}

inline std::string claude_title(std::string_view session, std::string_view title) {
    return line({{"type", "custom-title"}, {"customTitle", title}, {"sessionId", session}});
}

// Sets a file's (or, with follow false, a link's own) modification time in whole seconds.
inline void set_mtime(const fs::path& path, std::int64_t seconds, bool follow = true) {
    // The first entry is the access time and the second the modification time; both get the same
    // second with no fraction.
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    // Throws rather than returning, so a test cannot go on with a file whose time was not set.
    if (::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("utimensat failed: " + path.string());
    }
}

// Gives -1 when the path cannot be examined, for example when nothing is there.
inline std::int64_t mtime_of(const fs::path& path) {
    struct stat st {};
    // Does not follow links: for a link this is the time that set_mtime sets with follow false,
    // not the target's.
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec;
}

// Creates the file if it is absent and adds no newline of its own, so a test can also append part
// of a line. The stream closes on return, before the caller reads the file.
inline void append_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ---- Codex ---------------------------------------------------------------------------------

inline std::string codex_record(std::string_view timestamp, std::string_view type, const Json& payload) {
    return line({{"timestamp", timestamp}, {"type", type}, {"payload", payload}});
}

struct CodexThread {
    std::string id;
    std::string cwd = "/home/dev/alpha";
    // A JSON value rather than a string, so a test can also give a structured source.
    Json source = "exec";
    std::string model = "gpt-5.4";
    std::string prompt = "Tidy the parser";
    std::string timestamp = "2026-12-01T08:00:00.000Z";
    std::uint64_t input = 0, cached = 0, output = 0, reasoning = 0;
};

// A rollout: its header, the turn's model, the prompt and one cumulative token count.
inline std::string codex_rollout(const CodexThread& t) {
    // Cached tokens count as part of the input and reasoning tokens as part of the output, so
    // neither is added again: input 100, cached 40, output 20 and reasoning 5 total 120.
    const std::uint64_t total = t.input + t.output;
    return codex_record(t.timestamp, "session_meta",
                        {{"id", t.id}, {"timestamp", t.timestamp}, {"cwd", t.cwd}, {"originator", "codex_exec"},
                         {"source", t.source}}) +
           codex_record(t.timestamp, "turn_context", {{"cwd", t.cwd}, {"model", t.model}}) +
           codex_record(t.timestamp, "response_item",
                        {{"type", "message"}, {"role", "user"}, {"content", {{{"type", "input_text"}, {"text", t.prompt}}}}}) +
           codex_record(t.timestamp, "event_msg",
                        {{"type", "token_count"},
                         {"info", {{"total_token_usage", {{"input_tokens", t.input},
                                                          {"cached_input_tokens", t.cached},
                                                          {"output_tokens", t.output},
                                                          {"reasoning_output_tokens", t.reasoning},
                                                          {"total_tokens", total}}}}}});
}

// ---- Pi ------------------------------------------------------------------------------------

inline std::string pi_header(std::string_view id, std::string_view timestamp, std::string_view cwd) {
    return line({{"type", "session"}, {"version", 3}, {"id", id}, {"timestamp", timestamp}, {"cwd", cwd}});
}

inline std::string pi_prompt(std::string_view timestamp, std::string_view text) {
    return line({{"type", "message"}, {"id", "p1"}, {"timestamp", timestamp},
                 {"message", {{"role", "user"}, {"content", {{{"type", "text"}, {"text", text}}}}}}});
}

struct PiUsage {
    std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
    // Without a value the usage has no "cost" key at all; a cost of 0 is still written.
    std::optional<double> cost;
};

inline std::string pi_reply(std::string_view timestamp, std::string_view model, const PiUsage& u) {
    // Unlike the Codex total, this one adds the cache counts, as they stand beside the input: 10 +
    // 5 + 3 + 2 gives 20.
    Json usage{{"input", u.input}, {"output", u.output}, {"cacheRead", u.cache_read}, {"cacheWrite", u.cache_write},
               {"totalTokens", u.input + u.output + u.cache_read + u.cache_write}};
    if (u.cost) usage["cost"] = {{"total", *u.cost}};
    Json record{{"type", "message"}, {"id", "r1"}, {"timestamp", timestamp}};
    record["message"] = {{"role", "assistant"},
                         {"content", {{{"type", "text"}, {"text", "Done."}}}},
                         {"provider", "fake"},
                         {"model", model},
                         {"usage", usage},
                         {"stopReason", "stop"}};
    return line(record);
}

// A cost cache holding the records of many transcripts Claude Code has since removed, one each,
// in 97 projects: its writing, and the report over it, run to megabytes.
inline cost::CostCache large_cache(std::size_t transcripts) {
    cost::CostCache cache;
    for (std::size_t i = 0; i < transcripts; ++i) {
        // The index in hex fills both ends, so ids differ and keep a fixed width: 255 gives
        // 000000ff-0000-4000-8000-0000000000ff.
        const std::string id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
        cache.file_mtimes["/gone/projects/-home-dev/" + id + ".jsonl"] = 1'700'000'000 + i;
        cost::SessionCostRecord record;
        record.sessionId = id;
        // The path and the name use the same remainder, so they always agree: record 100 falls in
        // project-3.
        record.project = "/home/dev/project-" + std::to_string(i % 97);
        record.projectName = "project-" + std::to_string(i % 97);
        record.model = "claude-sonnet-4-5-20250929";
        record.provider = "claudeCode";
        // A quarter is exact in binary, so sums over many records carry no rounding error.
        record.cost = 0.25;
        record.costAvailable = true;
        record.inputTokens = 1000 + i;
        record.outputTokens = 10;
        // Kept equal to input plus output: record 5 has 1005 + 10 = 1015.
        record.totalTokens = 1010 + i;
        record.timestamp = "2026-11-30T10:00:01.000Z";
        record.date = "2026-11-30";
        record.sessionName = "A session whose transcript is gone, number " + std::to_string(i);
        cache.sessions.push_back(std::move(record));
    }
    return cache;
}

}  // namespace orvane::cost_testing
