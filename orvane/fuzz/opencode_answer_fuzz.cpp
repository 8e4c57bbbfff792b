// An OpenCode server's answers as the watcher reads them: health, the session list (each session
// then judged and reported against the status table read from the same bytes), one session's
// detail, and a page of messages rendered with and without tools.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "opencode/conversation.hpp"
#include "opencode/discovery.hpp"
#include "support/json.hpp"

namespace opencode = orvane::opencode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)opencode::decode_health(body);
    (void)opencode::decode_session(body);

    opencode::StatusTable statuses;
    auto table = opencode::decode_statuses(body);
    if (auto sessions = opencode::decode_sessions(body)) {
        for (const auto& session : *sessions) {
            if (table) statuses[session.directory] = *table;
            std::optional<std::string> status_type;
            if (table) {
                if (const auto found = table->find(session.id); found != table->end()) status_type = found->second.type;
            }
            for (const std::int64_t now : {std::int64_t{0}, std::int64_t{1'797'171'132'000}, INT64_MIN, INT64_MAX}) {
                if (opencode::keep_session(session, statuses, now)) (void)opencode::detected_session(session, status_type);
            }
        }
    }

    orvane::support::json::Parser parser;
    auto root = parser.parse(body);
    if (!root || !root->is_array()) return 0;
    const simdjson::dom::array page = root->get_array().value_unsafe();
    for (const bool tools : {false, true}) {
        std::vector<opencode::ConversationMessage> messages;
        for (simdjson::dom::element message : page) {
            if (!opencode::render_message(message, tools, messages)) break;
        }
    }
    return 0;
}
