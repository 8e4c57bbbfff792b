#pragma once
// The conversation of one session from whichever agent holds it (Claude Code, Codex, Cursor,
// Pi, OpenCode), in one message form for `orvane view`. Without a named provider every agent
// is asked and the answer must be unique.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "claude/provider.hpp"
#include "session/source.hpp"
#include "support/json.hpp"

namespace orvane::session::conversation {

using session::ImageBlock;
using session::MessageType;
using source::SessionProvider;

struct ConversationMessage {
    // The message's time as its agent wrote it.
    std::string timestamp;
    MessageType messageType = MessageType::User;
    std::string content;
    // Only Claude Code messages carry images.
    std::vector<ImageBlock> images;
    bool truncated = false;

    bool operator==(const ConversationMessage&) const = default;
    // "timestamp", "messageType", "content", then "images" when there are any and "truncated"
    // when true.
    support::json::OrderedValue to_json() const;
};

struct Conversation {
    // As the caller named it.
    std::string session_id;
    SessionProvider provider = SessionProvider::ClaudeCode;
    std::vector<ConversationMessage> messages;

    bool operator==(const Conversation&) const = default;
    // "sessionId", "provider", "messages" in this order.
    support::json::OrderedValue to_json() const;
    // The same JSON text as writing to_json(), compact or pretty (two spaces), built straight
    // into one string: a conversation can be hundreds of megabytes.
    std::string write(bool pretty) const;
    // The same text handed to `sink` in order, in pieces of about a mebibyte, so that it never
    // stands whole in memory.
    void write(bool pretty, const std::function<void(std::string_view)>& sink) const;
};

// Writes the text Conversation::write writes a message at a time, for a conversation that is
// never held whole: begin, each message in order, end. The text goes to `sink` in pieces of about
// a mebibyte; end hands over the rest.
class ConversationWriter {
public:
    ConversationWriter(bool pretty, std::function<void(std::string_view)> sink);

    void begin(std::string_view session_id, SessionProvider provider);
    void message(const ConversationMessage& message);
    void end();

private:
    void key(std::size_t depth, std::string_view name, bool first);
    void close(std::size_t depth, char bracket);
    void text(std::string_view value);
    void hand_over();

    bool pretty_;
    std::function<void(std::string_view)> sink_;
    std::string out_;
    std::size_t count_ = 0;
};

// (done, total) in the unit of the agent being read.
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Stands between the agents and the caller's callback for one lookup and thins out the reports:
// one is passed on when it is the first, when it reaches its total, when it is at least a step
// (a fiftieth of the total, at least 256 KiB) past the last one passed on, or when 80 ms have
// passed since then.
class ProgressReporter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::uint64_t MIN_STEP = 262'144;
    static constexpr std::chrono::milliseconds INTERVAL{80};

    explicit ProgressReporter(ProgressCallback callback, Clock clock = std::chrono::steady_clock::now);

    void report(std::uint64_t done, std::uint64_t total);
    // The reporter as a plain callback for the agents' readers; it must not outlive the reporter.
    ProgressCallback sink();

private:
    ProgressCallback callback_;
    Clock clock_;
    std::optional<std::uint64_t> last_done_;
    std::chrono::steady_clock::time_point last_time_{};
};

// The lookup in the user's home folder. Fails with "Failed to get home directory" without one.
tl::expected<Conversation, std::string> get_conversation_data_for_provider_with_progress(
    std::string_view session_id, std::optional<SessionProvider> provider, bool include_tools,
    const ProgressCallback& progress);

// The same, with no progress reports.
tl::expected<Conversation, std::string> get_conversation_data_for_provider(std::string_view session_id,
                                                                           std::optional<SessionProvider> provider,
                                                                           bool include_tools);

// The lookup below a given home folder. With a provider, its answer unchanged; without, all five
// are asked in order and exactly one must answer ("Session <id> not found in any provider",
// "Session <id> is ambiguous across providers; pass provider explicitly").
tl::expected<Conversation, std::string> get_conversation_data_in(const std::filesystem::path& home,
                                                                 std::string_view session_id,
                                                                 std::optional<SessionProvider> provider,
                                                                 bool include_tools, ProgressReporter& reporter);

// One provider's conversation, or its error text.
tl::expected<Conversation, std::string> load_for_provider(const std::filesystem::path& home,
                                                          std::string_view session_id, SessionProvider provider,
                                                          bool include_tools, ProgressReporter& reporter);

}  // namespace orvane::session::conversation
