/*
 * Builds inputs for tests: JSON transcript lines stamped relative to one fixed moment and run
 * through the real parser, and a throwaway home folder reached through environment variables.
 * Block helpers make the elements of a content array, the line helpers wrap that content in a
 * record, and the entry helpers parse it. Text is pasted into the JSON without escaping, so
 * callers pass pieces that are already valid JSON. The environment helpers change state of the
 * whole process, so overlapping overrides must end in reverse order of creation.
 */
#pragma once
// Temporary folders, environment overrides and transcript records for the status tests.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fixture.hpp"

#include "claude/parser.hpp"
#include "support/time.hpp"

namespace status_test {

using orvane::testing::TempDir;

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Sets (or, with nullopt, unsets) an environment variable for the life of the value.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        // The old value is copied before the change, because setenv may invalidate the pointer
        // from getenv. A variable set to empty text is restored as empty, not unset.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive this object; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

// A temporary home folder with HOME and CLAUDE_CONFIG_DIR pointing into it.
struct FakeHome {
    // Member order matters: the paths need dir, and the overrides need the paths. Destruction runs
    // backwards, so both variables are restored before the folder object goes.
    TempDir dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path config = dir / "config";
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv config_env{"CLAUDE_CONFIG_DIR", config.string()};

    FakeHome() {
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(config);
    }
};

inline orvane::claude::parser::SessionEntry entry(std::string_view line) {
    auto parsed = orvane::claude::parser::parse_session_entry(line);
    // Throwing makes a mistyped fixture fail its test with the offending line shown.
    if (!parsed) throw std::runtime_error("test line does not read: " + parsed.error() + "\n" + std::string(line));
    return std::move(*parsed);
}

inline std::vector<orvane::claude::parser::SessionEntry> entries(const std::vector<std::string>& lines) {
    std::vector<orvane::claude::parser::SessionEntry> out;
    for (const auto& line : lines) out.push_back(entry(line));
    return out;
}

// The fixed "now" of the tests.
inline orvane::support::time::Timestamp test_now() {
    return *orvane::support::time::parse_rfc3339("2025-06-01T12:00:00Z");
}

// The RFC 3339 time `millis_ago` milliseconds before test_now() (negative: after it).
inline std::string ago_ms(std::int64_t millis_ago) {
    return orvane::support::time::format_rfc3339(test_now() - std::chrono::milliseconds(millis_ago));
}
// For example, ago(29) gives 11:59:31 UTC on the test day, and ago(-60) gives 12:01:00.
inline std::string ago(std::int64_t seconds_ago) { return ago_ms(seconds_ago * 1000); }

// The content goes in as raw JSON: a plain message needs its own quotes, while tool results come
// as an array in brackets.
inline std::string user_line(std::string_view timestamp, std::string_view content_json) {
    return std::string(R"({"type":"user","uuid":"u1","timestamp":")") + std::string(timestamp) +
           R"(","message":{"role":"user","content":)" + std::string(content_json) + "}}";
}

// An assistant record with the given content array and stop reason (a JSON value: "null" or a
// quoted text).
inline std::string assistant_line(std::string_view timestamp, std::string_view content_json,
                                  std::string_view stop_reason_json) {
    return std::string(R"({"type":"assistant","uuid":"a1","timestamp":")") + std::string(timestamp) +
           R"(","message":{"model":"claude-x","id":"m1","role":"assistant","content":)" +
           std::string(content_json) + R"(,"stop_reason":)" + std::string(stop_reason_json) + "}}";
}

// A backslash followed by n in the text reaches the parser as a JSON escape and is read as a
// newline.
inline std::string text_block(std::string_view text) {
    return std::string(R"({"type":"text","text":")") + std::string(text) + R"("})";
}

inline std::string tool_use(std::string_view id, std::string_view name, std::string_view input_json) {
    return std::string(R"({"type":"tool_use","id":")") + std::string(id) + R"(","name":")" + std::string(name) +
           R"(","input":)" + std::string(input_json) + "}";
}

inline std::string tool_result(std::string_view id) {
    return std::string(R"({"type":"tool_result","tool_use_id":")") + std::string(id) + R"(","content":"ok"})";
}

}  // namespace status_test
