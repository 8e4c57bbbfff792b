/*
 * Turns a session's status, pending tool and last reply into what is shown of it, and picks the
 * plain text out of message blocks; the three functions share no state.
 */
#include "session/away.hpp"

#include "support/sanitize.hpp"
#include "support/text.hpp"

namespace orvane::session::away {

using enrichment::WaitingFor;
using session::SessionStatus;

std::optional<WaitingFor> waiting_for(SessionStatus status, const std::optional<std::string>& pending_tool_name) {
    switch (status) {
        case SessionStatus::WaitingForInput:
            return WaitingFor::input();
        case SessionStatus::NeedsAttention:
            if (!pending_tool_name) return WaitingFor::attention();
            if (*pending_tool_name == "AskUserQuestion" || *pending_tool_name == "Question") {
                return WaitingFor::question();
            }
            // A name made only of blanks would ask for approval of nothing readable, so it counts
            // as attention; any other name is passed on untrimmed.
            if (support::text::trim_whitespace(*pending_tool_name).empty()) return WaitingFor::attention();
            return WaitingFor::approval(*pending_tool_name);
        case SessionStatus::Working:
        case SessionStatus::Connecting:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> last_assistant_line(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // Tags go before the trim: a text holding only system tags and blanks must end up empty and
    // give nothing.
    const std::string stripped = support::sanitize::strip_system_tags(*text);
    const std::string_view trimmed = support::text::trim_whitespace(stripped);
    if (trimmed.empty()) return std::nullopt;
    return enrichment::truncate_string(trimmed, enrichment::ASSISTANT_LINE_CHARS);
}

std::vector<std::string_view> message_text(std::span<const support::json::Value> blocks) {
    std::vector<std::string_view> texts;
    for (const support::json::Value& block : blocks) {
        if (!block.is_object()) continue;
        const auto type = block.find("type");
        const auto text = block.find("text");
        // Both members must be there as strings before get_ref takes a reference to them; other
        // blocks are skipped without an error.
        if (type == block.end() || text == block.end() || !type->is_string() || !text->is_string()) continue;
        if (type->get_ref<const std::string&>() != "text") continue;
        texts.emplace_back(text->get_ref<const std::string&>());
    }
    return texts;
}

}  // namespace orvane::session::away
