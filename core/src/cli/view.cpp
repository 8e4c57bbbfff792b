/*
 * Turns a session reference into a printed conversation: the reference is resolved to an id and
 * provider, the conversation is loaded, then cut and cleaned, then written out. If resolving or
 * loading fails, the error goes back to the caller and nothing is printed.
 */
#include "cli/view.hpp"

#include "cli/print.hpp"
#include "cli/session_ref.hpp"
#include "support/sanitize.hpp"

namespace orvane::cli {

void view::trim_and_clean(session::conversation::Conversation& conversation, std::optional<std::size_t> last) {
    auto& messages = conversation.messages;
    // The size test also keeps the unsigned subtraction from wrapping. With 10 messages and a
    // `last` of 3, the first 7 go; 0 removes them all.
    if (last && messages.size() > *last)
        messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(messages.size() - *last));
    for (auto& message : messages) message.content = support::sanitize::strip_system_tags(message.content);
}

tl::expected<void, std::string> cmd_view(const std::string& session_id, std::optional<std::size_t> last, bool pretty) {
    const auto resolved = session_ref::resolve_session_reference_lightweight(session_id);
    if (!resolved) return tl::make_unexpected(resolved.error());
    // Tool calls and their results are part of what a person reads here.
    auto conversation = session::conversation::get_conversation_data_for_provider(resolved->session_id,
                                                                                   resolved->provider, true);
    if (!conversation) return tl::make_unexpected(std::move(conversation.error()));
    view::trim_and_clean(*conversation, last);
    print_written(conversation->write(pretty));
    return {};
}

}  // namespace orvane::cli
