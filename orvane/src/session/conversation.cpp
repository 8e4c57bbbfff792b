/*
 * Loads one session's conversation from the agent that holds it and writes it out as JSON. Each
 * agent's reader returns its own message type, which a small adapter moves into the common form;
 * load_for_provider picks the adapter, and get_conversation_data_in either uses the named one or
 * tries all five and insists on a single answer. One ProgressReporter is shared by the whole
 * lookup. For output, ConversationWriter builds the text by hand in a buffer and passes it to a
 * sink, and both Conversation::write forms go through it, so its layout has to match what to_json
 * describes.
 */
#include "session/conversation.hpp"

#include <utility>

#include "codex/provider.hpp"
#include "cursor/provider.hpp"
#include "opencode/provider.hpp"
#include "pi/provider.hpp"
#include "support/home.hpp"
#include "support/json_string.hpp"

namespace orvane::session::conversation {
namespace {

namespace fs = std::filesystem;
using Result = tl::expected<Conversation, std::string>;

// The order sets only who is read and reports progress first; it never breaks a tie, as two
// answers are an error.
constexpr SessionProvider LOOKUP_ORDER[] = {SessionProvider::ClaudeCode, SessionProvider::Codex,
                                             SessionProvider::Cursor, SessionProvider::Pi, SessionProvider::Opencode};

Conversation empty_conversation_of(std::string_view session_id, SessionProvider provider) {
    return Conversation{std::string(session_id), provider, {}};
}

Result claude_conversation(const fs::path& home, std::string_view session_id, bool include_tools,
                           ProgressReporter& reporter) {
    auto extracted = claude::conversation::read_conversation_under(home, session_id, reporter.sink());
    if (!extracted) return tl::make_unexpected(std::move(extracted.error()));
    auto result = empty_conversation_of(session_id, SessionProvider::ClaudeCode);
    result.messages.reserve(extracted->size());
    for (auto& m : *extracted) {
        // This reader takes no include_tools argument, so tool calls and results are dropped here,
        // while the other adapters pass the flag on.
        if (!include_tools && (m.kind == MessageType::ToolUse || m.kind == MessageType::ToolResult)) continue;
        result.messages.push_back({std::move(m.timestamp), m.kind, std::move(m.content), std::move(m.images), m.truncated});
    }
    return result;
}

Result codex_conversation(const fs::path& home, std::string_view session_id, bool include_tools,
                          ProgressReporter& reporter) {
    auto messages = codex::find_codex_conversation_under_with_progress(codex::codex_sessions_dir_under(home),
                                                                       session_id, include_tools, reporter.sink());
    if (!messages) return tl::make_unexpected(std::move(messages.error()));
    auto result = empty_conversation_of(session_id, SessionProvider::Codex);
    for (auto& m : *messages) result.messages.push_back({std::move(m.timestamp), m.kind, std::move(m.text), {}, false});
    return result;
}

Result cursor_conversation(const fs::path& home, std::string_view session_id, bool include_tools,
                           ProgressReporter& reporter) {
    auto messages = cursor::find_cursor_conversation_in_home(home, session_id, include_tools, reporter.sink());
    if (!messages) return tl::make_unexpected(std::move(messages.error()));
    auto result = empty_conversation_of(session_id, SessionProvider::Cursor);
    for (auto& m : *messages) result.messages.push_back({std::move(m.timestamp), m.kind, std::move(m.text), {}, false});
    return result;
}

Result pi_conversation(const fs::path& home, std::string_view session_id, bool include_tools,
                       ProgressReporter& reporter) {
    // The reader takes no callback, so progress is just a start and an end; a failed read never
    // reports the end.
    reporter.report(0, 1);
    auto messages = pi::read_pi_conversation_under(home, session_id, include_tools);
    if (!messages) return tl::make_unexpected(std::move(messages.error()));
    reporter.report(1, 1);
    auto result = empty_conversation_of(session_id, SessionProvider::Pi);
    for (auto& m : *messages) result.messages.push_back({std::move(m.timestamp), m.kind, std::move(m.text), {}, false});
    return result;
}

// The server holds the conversation; it sends no progress.
Result opencode_conversation(std::string_view session_id, bool include_tools) {
    auto loaded = opencode::conversation(session_id, include_tools);
    if (!loaded) return tl::make_unexpected(std::move(loaded.error()));
    auto result = empty_conversation_of(session_id, SessionProvider::Opencode);
    for (auto& m : loaded->messages)
        result.messages.push_back({std::move(m.timestamp), m.messageType, std::move(m.content), {}, m.truncated});
    return result;
}

}  // namespace

support::json::OrderedValue ConversationMessage::to_json() const {
    support::json::OrderedValue out = support::json::OrderedValue::object();
    out["timestamp"] = timestamp;
    out["messageType"] = std::string(session::message_type_name(messageType));
    out["content"] = content;
    // Absent members stand for the defaults: no images and not truncated.
    // ConversationWriter::message leaves out the same ones and must change along with this.
    if (!images.empty()) {
        out["images"] = support::json::OrderedValue::array();
        for (const auto& image : images) out["images"].push_back(session::image_block_json(image));
    }
    if (truncated) out["truncated"] = true;
    return out;
}

support::json::OrderedValue Conversation::to_json() const {
    support::json::OrderedValue out = support::json::OrderedValue::object();
    out["sessionId"] = session_id;
    out["provider"] = std::string(source::json_name(provider));
    out["messages"] = support::json::OrderedValue::array();
    for (const auto& message : messages) out["messages"].push_back(message.to_json());
    return out;
}

std::string Conversation::write(bool pretty) const {
    // The constants allow for keys, quotes and indentation. One message with a 20-byte time and
    // 1,000 bytes of content gives 256 + 20 + 1,000 + 128 = 1,404, and 1,491 bytes are reserved; a
    // low guess costs only a reallocation.
    std::size_t estimate = 256;
    for (const auto& m : messages) {
        estimate += m.timestamp.size() + m.content.size() + 128;
        for (const auto& image : m.images) estimate += image.mediaType.size() + image.data.size() + 96;
    }
    std::string all;
    // Room for some escapes and the newline the printer adds.
    all.reserve(estimate + estimate / 16);
    write(pretty, [&all](std::string_view piece) { all.append(piece); });
    return all;
}

void Conversation::write(bool pretty, const std::function<void(std::string_view)>& sink) const {
    ConversationWriter writer(pretty, sink);
    writer.begin(session_id, provider);
    for (const auto& message : messages) writer.message(message);
    writer.end();
}

namespace {
constexpr std::size_t PIECE = 1 << 20;
}  // namespace

ConversationWriter::ConversationWriter(bool pretty, std::function<void(std::string_view)> sink)
    : pretty_(pretty), sink_(std::move(sink)) {
    // A quarter more than a piece, because the size is checked after a message is written and the
    // buffer may by then have passed the limit.
    out_.reserve(PIECE + PIECE / 4);
}

// The sink gets a view of the buffer, valid only during the call: the buffer is cleared and reused
// right after.
void ConversationWriter::hand_over() {
    sink_(out_);
    out_.clear();
}

// One member: its indentation and key in the pretty layout, the key alone in the compact one.
void ConversationWriter::key(std::size_t depth, std::string_view name, bool first) {
    if (!first) out_ += ',';
    if (pretty_) {
        out_ += '\n';
        out_.append(depth * 2, ' ');
    }
    out_ += '"';
    // Names go out unescaped, so they must be plain literals that need no escaping.
    out_ += name;
    out_ += pretty_ ? "\": " : "\":";
}

// Closes an object or array on its own line at the depth of the line that opened it; the compact
// layout adds just the bracket.
void ConversationWriter::close(std::size_t depth, char bracket) {
    if (pretty_) {
        out_ += '\n';
        out_.append(depth * 2, ' ');
    }
    out_ += bracket;
}

// A long text goes out after what precedes it, escaped a piece at a time.
void ConversationWriter::text(std::string_view value) {
    // What already waits counts too: with 900,000 bytes buffered, a text of 200,000 passes
    // 1,048,576, so the waiting part goes out before the text is added.
    if (out_.size() + value.size() < PIECE) {
        support::json::append_string(out_, value);
        return;
    }
    hand_over();
    support::json::append_string(out_, value);
    hand_over();
}

// Leaves the object and the messages array open: message() adds to the array and end() closes
// both, so the calls must come in that order, with one begin and one end per writer.
void ConversationWriter::begin(std::string_view session_id, SessionProvider provider) {
    out_ += '{';
    key(1, "sessionId", true);
    support::json::append_string(out_, session_id);
    key(1, "provider", false);
    support::json::append_string(out_, source::json_name(provider));
    key(1, "messages", false);
    out_ += '[';
}

void ConversationWriter::message(const ConversationMessage& m) {
    // The count puts commas between messages and later tells end() whether the array is empty.
    if (count_++ > 0) out_ += ',';
    // Four spaces are depth 2, where close(2) puts the matching brace; members sit at depth 3,
    // images at 4 and their members at 5.
    if (pretty_) out_.append("\n    ");
    out_ += '{';
    key(3, "timestamp", true);
    support::json::append_string(out_, m.timestamp);
    key(3, "messageType", false);
    support::json::append_string(out_, session::message_type_name(m.messageType));
    key(3, "content", false);
    text(m.content);
    if (!m.images.empty()) {
        key(3, "images", false);
        out_ += '[';
        for (std::size_t j = 0; j < m.images.size(); ++j) {
            if (j > 0) out_ += ',';
            if (pretty_) out_.append("\n        ");
            out_ += '{';
            key(5, "mediaType", true);
            support::json::append_string(out_, m.images[j].mediaType);
            key(5, "data", false);
            text(m.images[j].data);
            close(4, '}');
        }
        close(3, ']');
    }
    if (m.truncated) {
        key(3, "truncated", false);
        out_ += "true";
    }
    close(2, '}');
    // Checked between messages, so many small ones gather into one piece.
    if (out_.size() >= PIECE) hand_over();
}

void ConversationWriter::end() {
    // An empty array stays "[]" in the pretty layout too, as the JSON printer writes it.
    if (count_ == 0) {
        out_ += ']';
    } else {
        close(1, ']');
    }
    close(0, '}');
    hand_over();
}

ProgressReporter::ProgressReporter(ProgressCallback callback, Clock clock)
    : callback_(std::move(callback)), clock_(std::move(clock)) {}

// Keeps the time and position of the last report passed on, not the last received, so many small
// advances add up until one passes.
void ProgressReporter::report(std::uint64_t done, std::uint64_t total) {
    const auto now = clock_();
    // A total of 0 counts as reached, so such a report passes at once.
    bool pass = !last_done_ || done >= total;
    if (!pass) {
        // For a total of 10,000,000 a fiftieth is 200,000, so the minimum of 262,144 applies; for
        // 100,000,000 the step is 2,000,000.
        const std::uint64_t step = std::max(total / 50, MIN_STEP);
        // When the position falls back, as when the next agent starts from 0, the unsigned
        // difference would wrap to a huge number; it counts as 0 instead, which leaves the elapsed
        // time to decide.
        const std::uint64_t excess = done > *last_done_ ? done - *last_done_ : 0;
        pass = excess >= step || now - last_time_ >= INTERVAL;
    }
    if (!pass) return;
    last_done_ = done;
    last_time_ = now;
    if (callback_) callback_(done, total);
}

ProgressCallback ProgressReporter::sink() {
    return [this](std::uint64_t done, std::uint64_t total) { report(done, total); };
}

Result load_for_provider(const fs::path& home, std::string_view session_id, SessionProvider provider,
                         bool include_tools, ProgressReporter& reporter) {
    switch (provider) {
        case SessionProvider::ClaudeCode: return claude_conversation(home, session_id, include_tools, reporter);
        case SessionProvider::Codex: return codex_conversation(home, session_id, include_tools, reporter);
        case SessionProvider::Cursor: return cursor_conversation(home, session_id, include_tools, reporter);
        case SessionProvider::Pi: return pi_conversation(home, session_id, include_tools, reporter);
        case SessionProvider::Opencode: return opencode_conversation(session_id, include_tools);
    }
    // Reached only by a value outside the enumeration.
    return tl::make_unexpected(std::string("unknown provider"));
}

Result get_conversation_data_in(const fs::path& home, std::string_view session_id,
                                std::optional<SessionProvider> provider, bool include_tools,
                                ProgressReporter& reporter) {
    if (provider) return load_for_provider(home, session_id, *provider, include_tools, reporter);
    // Every provider is asked, even after one answered: the answer must be unique.
    std::vector<Conversation> found;
    for (const auto p : LOOKUP_ORDER) {
        auto loaded = load_for_provider(home, session_id, p, include_tools, reporter);
        // Errors are not told apart here: a failed read counts the same as a session the agent
        // does not have.
        if (loaded) found.push_back(std::move(*loaded));
    }
    if (found.empty()) return tl::make_unexpected("Session " + std::string(session_id) + " not found in any provider");
    if (found.size() > 1)
        return tl::make_unexpected("Session " + std::string(session_id) +
                                   " is ambiguous across providers; pass provider explicitly");
    return std::move(found.front());
}

Result get_conversation_data_for_provider_with_progress(std::string_view session_id,
                                                        std::optional<SessionProvider> provider, bool include_tools,
                                                        const ProgressCallback& progress) {
    const auto home = support::home_dir();
    if (!home) return tl::make_unexpected(std::string("Failed to get home directory"));
    // Lives for the whole lookup because the sinks given to the readers point back to it.
    ProgressReporter reporter(progress);
    return get_conversation_data_in(*home, session_id, provider, include_tools, reporter);
}

Result get_conversation_data_for_provider(std::string_view session_id, std::optional<SessionProvider> provider,
                                          bool include_tools) {
    return get_conversation_data_for_provider_with_progress(session_id, provider, include_tools,
                                                            [](std::uint64_t, std::uint64_t) {});
}

}  // namespace orvane::session::conversation
