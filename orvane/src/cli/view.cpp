#include "cli/view.hpp"

#include <cstdint>
#include <cstring>
#include <deque>

#include <simdjson.h>

#include "cli/print.hpp"
#include "cli/session_ref.hpp"
#include "claude/conversation.hpp"
#include "support/home.hpp"
#include "support/sanitize.hpp"

namespace orvane::cli {

namespace {

// Bytes of the Unicode whitespace character at s[i] (the set of support::text's whitespace), or 0.
// `s` is valid UTF-8.
std::size_t whitespace_length(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    const unsigned c = at(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0xC2) return 0;
    const unsigned b1 = at(i + 1), b2 = at(i + 2);
    switch (c) {
        case 0xC2: return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;                         // U+0085, U+00A0
        case 0xE1: return b1 == 0x9A && b2 == 0x80 ? 3 : 0;                         // U+1680
        case 0xE2:
            if (b1 == 0x80) return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
            return b1 == 0x81 && b2 == 0x9F ? 3 : 0;                                // U+205F
        case 0xE3: return b1 == 0x80 && b2 == 0x80 ? 3 : 0;                         // U+3000
        default: return 0;
    }
}

// True for a byte that may begin a whitespace character.
bool may_begin_whitespace(unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0xC2 || c == 0xE1 || c == 0xE2 || c == 0xE3;
}

}  // namespace

bool view::collapse_whitespace_in_place(std::string& text) {
    if (!simdjson::validate_utf8(text.data(), text.size())) return false;
    const std::size_t n = text.size();
    char* data = text.data();
    std::size_t out = 0, i = 0;
    bool pending_space = false;
    while (i < n) {
        // The run of other characters up to the next whitespace.
        std::size_t end = i, space = 0;
        while (end < n) {
            // Eight bytes at a time while none is below "!" or above 0x7F, none of which can
            // begin whitespace.
            if (end + 8 <= n) {
                std::uint64_t word;
                std::memcpy(&word, data + end, 8);
                constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
                if (((((word - ones * 0x21) & ~word) | word) & highs) == 0) {
                    end += 8;
                    continue;
                }
            }
            if (may_begin_whitespace(static_cast<unsigned char>(data[end])) &&
                (space = whitespace_length(text, end)) != 0)
                break;
            ++end;
        }
        if (end > i) {
            if (pending_space) data[out++] = ' ';
            if (out != i) std::memmove(data + out, data + i, end - i);
            out += end - i;
            pending_space = false;
        }
        // The whitespace after it, however long; one space stands for it before the next run.
        i = end;
        while (i < n && (space = whitespace_length(text, i)) != 0) i += space;
        if (i > end) pending_space = out > 0;
    }
    text.resize(out);
    return true;
}

void view::clean(session::conversation::ConversationMessage& message) {
    // Without a "<" there is no system tag to remove, only whitespace to collapse, which is done
    // where the text lies: tool outputs make up most of a conversation's bytes.
    if (message.content.find('<') == std::string::npos && collapse_whitespace_in_place(message.content)) return;
    message.content = support::sanitize::strip_system_tags(message.content);
}

void view::trim_and_clean(session::conversation::Conversation& conversation, std::optional<std::size_t> last) {
    auto& messages = conversation.messages;
    if (last && messages.size() > *last)
        messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(messages.size() - *last));
    for (auto& message : messages) clean(message);
}

tl::expected<void, std::string> view::write_claude_view(const std::filesystem::path& home, std::string_view session_id,
                                                        std::optional<std::size_t> last, bool pretty,
                                                        const std::function<void(std::string_view)>& sink) {
    using session::conversation::ConversationMessage;
    session::conversation::ConversationWriter writer(pretty, sink);
    bool begun = false;
    const auto begin = [&] {
        if (!begun) writer.begin(session_id, session::source::SessionProvider::ClaudeCode);
        begun = true;
    };
    // With --last only the newest messages are held; without, each is written as it is read.
    std::deque<ConversationMessage> newest;
    auto read = claude::conversation::for_each_message_under(home, session_id, [&](session::ExtractedMessage& m) {
        ConversationMessage message{std::move(m.timestamp), m.kind, std::move(m.content), std::move(m.images), m.truncated};
        if (last) {
            if (*last == 0) return;
            if (newest.size() == *last) newest.pop_front();
            newest.push_back(std::move(message));
            return;
        }
        begin();
        clean(message);
        writer.message(message);
    });
    if (!read) return read;
    begin();
    for (auto& message : newest) {
        clean(message);
        writer.message(message);
    }
    writer.end();
    return {};
}

tl::expected<void, std::string> cmd_view(const std::string& session_id, std::optional<std::size_t> last, bool pretty) {
    const auto resolved = session_ref::resolve_session_reference_lightweight(session_id);
    if (!resolved) return tl::make_unexpected(resolved.error());
    if (resolved->provider == session::source::SessionProvider::ClaudeCode) {
        // Claude Code transcripts reach hundreds of megabytes: written as they are read, never held.
        const auto home = support::home_dir();
        if (!home) return tl::make_unexpected(std::string("Failed to get home directory"));
        auto written = view::write_claude_view(*home, resolved->session_id, last, pretty,
                                               [](std::string_view piece) { print_raw(piece); });
        if (!written) return written;
        // A piece that could not be written is reported on the way out.
        print_raw("\n");
        return {};
    }
    // Tool calls and their results are part of what a person reads here.
    auto conversation = session::conversation::get_conversation_data_for_provider(resolved->session_id,
                                                                                   resolved->provider, true);
    if (!conversation) return tl::make_unexpected(std::move(conversation.error()));
    view::trim_and_clean(*conversation, last);
    // Written a piece at a time: a conversation can be hundreds of megabytes.
    conversation->write(pretty, [](std::string_view piece) { print_raw(piece); });
    print_raw("\n");
    return {};
}

}  // namespace orvane::cli
