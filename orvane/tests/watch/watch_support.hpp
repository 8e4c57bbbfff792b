#pragma once
// Scripted sessions and detection passes for the watch and wait tests, and checks of the event
// objects with their time stamps.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cli/watch.hpp"
#include "session/enrichment.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace orvane::watch_testing {

using cli::watch::Session;
using session::source::SessionProvider;
using session::SessionStatus;
using support::json::Value;

inline Session make_session(SessionProvider provider, std::string id, SessionStatus status,
                            std::optional<std::string> pending_tool = std::nullopt,
                            std::string project = "/home/ann/app") {
    Session s;
    s.provider = provider;
    s.sessionKey = std::string(session::source::json_name(provider)) + ":" + id;
    s.id = std::move(id);
    s.status = status;
    s.pendingToolName = std::move(pending_tool);
    s.projectPath = std::move(project);
    s.sessionName = "app";
    s.pid = 4242;
    s.messageCount = 3;
    s.firstPrompt = "fix the build";
    s.latestMessage = "Done.";
    s.modified = "2024-05-01T10:00:00+00:00";
    return s;
}

inline Session claude(std::string id, SessionStatus status, std::optional<std::string> tool = std::nullopt,
                      std::string project = "/home/ann/app") {
    return make_session(SessionProvider::ClaudeCode, std::move(id), status, std::move(tool), std::move(project));
}

inline Session codex(std::string id, SessionStatus status, std::optional<std::string> tool = std::nullopt,
                     std::string project = "/home/ann/app") {
    return make_session(SessionProvider::Codex, std::move(id), status, std::move(tool), std::move(project));
}

using PassResult = tl::expected<std::vector<Session>, std::string>;

inline PassResult failed_pass() { return tl::make_unexpected(std::string("Failed to detect sessions: boom")); }

// Answers each call with the next scripted result; after the last, repeats it. Counts calls.
class ScriptedDetection {
public:
    explicit ScriptedDetection(std::vector<PassResult> script) : state_(std::make_shared<State>()) {
        state_->script = std::move(script);
    }

    cli::watch::DetectionPass pass() const {
        return [state = state_]() -> PassResult {
            std::lock_guard lock(state->mutex);
            const std::size_t i = std::min(state->calls, state->script.size() - 1);
            ++state->calls;
            return state->script[i];
        };
    }

    std::size_t calls() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<PassResult> script;
        std::size_t calls = 0;
    };
    std::shared_ptr<State> state_;
};

// Collects what would go to standard output and standard error.
struct Captured {
    std::vector<Value> lines;
    std::vector<Value> errors;

    cli::watch::Output output() {
        return cli::watch::Output{[this](const Value& v) { lines.push_back(v); },
                                  [this](const Value& v) { errors.push_back(v); }};
    }
};

// Checks the time stamp (RFC 3339 with "+00:00", a fraction of 3, 6 or 9 digits only when needed,
// taken between `before` and now) and gives the event without it.
inline Value without_timestamp(Value event, support::time::Timestamp before) {
    const auto after = support::time::now();
    EXPECT_TRUE(event.contains("timestamp")) << event.dump();
    if (!event.contains("timestamp")) return event;
    const std::string text = event["timestamp"].get<std::string>();
    static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    if (const auto dot = text.find('.'); dot != std::string::npos) {
        const std::string fraction = text.substr(dot + 1, text.size() - dot - 1 - 6);
        EXPECT_NE(fraction.substr(fraction.size() - 3), "000") << "fraction not minimal: " << text;
    }
    const auto parsed = support::time::parse_rfc3339(text);
    EXPECT_TRUE(parsed) << text;
    if (parsed) {
        // The stamp is cut to the digits shown, so it may lie up to 1 ms before `before`.
        EXPECT_GE(*parsed, before - std::chrono::milliseconds(1)) << text;
        EXPECT_LE(*parsed, after) << text;
    }
    event.erase("timestamp");
    return event;
}

}  // namespace orvane::watch_testing
