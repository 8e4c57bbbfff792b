#include "session/enrichment.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::session::enrichment {
namespace {

namespace json = support::json;
using parser::MessageContent;
using parser::SessionEntry;

// Lines of a file, read through one 8 KiB buffer. Line ends ("\n" or "\r\n") are removed.
class LineReader {
public:
    explicit LineReader(const cache::File& file) : fd_(file.fd()) {}

    // False at the end of the file, on a read error, and for a line that is not UTF-8.
    bool next(std::string& line) {
        line.clear();
        bool any = false;
        for (;;) {
            if (pos_ == len_) {
                if (!fill()) break;
            }
            any = true;
            const char* start = buffer_.data() + pos_;
            const std::size_t available = len_ - pos_;
            const void* newline = std::memchr(start, '\n', available);
            if (newline != nullptr) {
                const auto used = static_cast<std::size_t>(static_cast<const char*>(newline) - start);
                line.append(start, used);
                pos_ += used + 1;
                return finish(line);
            }
            line.append(start, available);
            pos_ = len_;
        }
        if (failed_ || !any) return false;
        return finish(line);
    }

private:
    bool fill() {
        pos_ = len_ = 0;
        for (;;) {
            const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) failed_ = true;
            if (got <= 0) return false;
            len_ = static_cast<std::size_t>(got);
            return true;
        }
    }

    static bool finish(std::string& line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return support::text::is_valid_utf8(line);
    }

    int fd_;
    std::array<char, 8192> buffer_{};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool failed_ = false;
};

template <std::size_t N>
std::optional<std::array<json::Field, N>> fields_of(simdjson::dom::element value,
                                                    const std::array<std::string_view, N>& keys) {
    if (!value.is_object()) return std::nullopt;
    // A repeated key counts with its last value, as a whole-value reading of the line would.
    const simdjson::dom::object object = value.get_object().value_unsafe();
    auto fields = json::find_fields(object, keys, json::Duplicates::LastWins);
    if (!fields) return std::nullopt;
    return *fields;
}

std::optional<std::string_view> string_of(const json::Field& field) {
    if (!field.value || !field.value->is_string()) return std::nullopt;
    return field.value->get_string().value_unsafe();
}

// The prompt a transcript line holds, if it is a user line with one.
std::optional<std::string> prompt_of_line(simdjson::dom::element root) {
    const auto top = fields_of(root, std::array<std::string_view, 2>{"type", "message"});
    if (!top || string_of((*top)[0]) != "user" || !(*top)[1].value) return std::nullopt;
    const auto message = fields_of(*(*top)[1].value, std::array<std::string_view, 1>{"content"});
    if (!message || !(*message)[0].value) return std::nullopt;
    const simdjson::dom::element content = *(*message)[0].value;
    if (content.is_string()) {
        const std::string_view text = content.get_string().value_unsafe();
        if (parser::is_system_content(text)) return std::nullopt;
        return std::string(text);
    }
    if (content.is_array()) {
        const simdjson::dom::array blocks = content.get_array().value_unsafe();
        for (simdjson::dom::element block : blocks) {
            const auto parts = fields_of(block, std::array<std::string_view, 2>{"type", "text"});
            if (!parts || string_of((*parts)[0]) != "text") continue;
            if (auto text = string_of((*parts)[1])) return std::string(*text);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view json_name(WaitingFor::Kind kind) {
    switch (kind) {
        case WaitingFor::Kind::Approval:
            return "approval";
        case WaitingFor::Kind::Question:
            return "question";
        case WaitingFor::Kind::Attention:
            return "attention";
        case WaitingFor::Kind::Input:
            break;
    }
    return "input";
}

Session base_session(const source::DetectedSession& detected, std::string_view id) {
    Session session;
    session.id = std::string(id);
    session.sessionKey = fmt::format("{}:{}", source::json_name(detected.provider), id);
    session.pid = detected.pid;
    session.sessionName = detected.session_name;
    session.projectPath = support::text::lossy_utf8(detected.cwd.native());
    session.startedAtMs = detected.started_at_ms;
    session.teammate = detected.teammate;
    session.officialName = detected.official_name;
    session.entrypoint = detected.entrypoint;
    session.parentThreadId = detected.parent_thread_id;
    session.rootSessionId = detected.root_session_id;
    session.agentPath = detected.agent_path;
    session.agentNickname = detected.agent_nickname;
    session.agentRole = detected.agent_role;
    session.internalKind = detected.internal_kind;
    session.provider = detected.provider;
    session.surface = detected.surface;
    session.kind = detected.kind;
    session.agentKind = detected.agent_kind;
    session.canOpen = detected.can_open;
    session.canStop = detected.can_stop;
    session.canRename = detected.can_rename;
    session.openTarget = actions::session_open_target(detected.pid, detected.can_open);
    return session;
}

std::string truncate_string(std::string_view text, std::size_t n) { return support::text::truncate_chars(text, n); }

std::string default_session_name(const source::DetectedSession& detected, const custom_names::CustomNames& names,
                                 std::string_view id) {
    if (detected.provider == source::SessionProvider::ClaudeCode) {
        if (const std::string* name = names.get(id)) return *name;
    }
    if (detected.agent_nickname) return *detected.agent_nickname;
    return detected.session_name;
}

std::string modified_or_started(std::string_view modified, std::optional<std::int64_t> started_at_ms) {
    if (!modified.empty()) return std::string(modified);
    if (!started_at_ms) return {};
    // Times are kept in nanoseconds; a start outside that range cannot be written.
    constexpr std::int64_t limit_ms = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    if (*started_at_ms > limit_ms || *started_at_ms < -limit_ms) return {};
    return support::time::format_rfc3339(support::time::from_unix_millis(*started_at_ms));
}

std::optional<std::string> first_prompt_from(cache::File file) {
    LineReader reader(file);
    json::Parser parser;
    std::string line;
    for (std::size_t count = 0; count < FIRST_PROMPT_LINES && reader.next(line); ++count) {
        auto root = parser.parse(line);
        if (!root) continue;
        if (auto prompt = prompt_of_line(*root)) return prompt;
    }
    return std::nullopt;
}

std::optional<std::string> get_first_prompt_from_jsonl(const std::filesystem::path& path) {
    auto file = cache::open_regular(path);
    if (!file) return std::nullopt;
    auto prompt = first_prompt_from(std::move(*file));
    if (!prompt) return std::nullopt;
    return truncate_string(*prompt, FIRST_PROMPT_CHARS);
}

std::string get_latest_message_from_entries(std::span<const SessionEntry> entries) {
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (const auto* user = entry->as<SessionEntry::User>()) {
            if (user->message.is_tool_result || parser::is_system_content(user->message.content)) continue;
            return truncate_string(user->message.content, LATEST_MESSAGE_CHARS);
        }
        const auto* assistant = entry->as<SessionEntry::Assistant>();
        if (assistant == nullptr) continue;
        const auto& content = assistant->message.content;
        for (auto block = content.rbegin(); block != content.rend(); ++block) {
            if (const auto* text = block->as<MessageContent::Text>()) {
                return truncate_string(text->text, LATEST_MESSAGE_CHARS);
            }
            if (const auto* thinking = block->as<MessageContent::Thinking>()) {
                return truncate_string(thinking->thinking, LATEST_MESSAGE_CHARS);
            }
            if (const auto* call = block->as<MessageContent::ToolUse>()) {
                return fmt::format("Executing {}...", call->name);
            }
        }
    }
    return {};
}

}  // namespace orvane::session::enrichment
