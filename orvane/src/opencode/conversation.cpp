/*
 * Rebuilds one session's conversation from the server's paged answers. A call enters through
 * conversation(), which takes the single shared reader or is refused, and goes on to
 * ConversationReader::load(). That confirms the session's identity with a detail request, then
 * follows cursors from the newest page back, turning each answer into messages through
 * render_message(), and finally joins the pages oldest first. The reader keeps its HTTP client and
 * its latest result between calls, so the mutex must be held around load().
 */
#include "opencode/conversation.hpp"

#include <set>

#include <simdjson.h>

#include "opencode/discovery.hpp"
#include "support/json.hpp"

namespace orvane::opencode {

namespace json = support::json;
using session::MessageType;

namespace {

// One allowance covers the detail request and the pages together; four answers of the full 8 MiB
// would use it up.
constexpr std::uint64_t LOAD_BYTES = 32ull * 1024 * 1024;
constexpr std::chrono::seconds LOAD_TIME{60};
constexpr std::size_t FIRST_PAGE_SIZE = 20;
constexpr std::size_t MAX_PAGES = 128;
// Counts rendered messages, not the server's: one server message with three text parts counts as
// three, and one with no text or tool parts as none.
constexpr std::size_t MAX_MESSAGES = 10000;

tl::unexpected<std::string> load_fails(std::string message) { return tl::make_unexpected(std::move(message)); }

// Gives nothing both for a non-object and for an absent key, so callers can chain lookups. A JSON
// null is still a present member and fails only at the caller's type check.
std::optional<simdjson::dom::element> member(simdjson::dom::element element, std::string_view key) {
    if (!element.is_object()) return std::nullopt;
    auto value = element.get_object().value_unsafe().at_key(key);
    if (value.error()) return std::nullopt;
    return value.value_unsafe();
}

// The view points into the parser's memory, so it must be copied before that parser reads another
// body.
std::optional<std::string_view> string_member(simdjson::dom::element element, std::string_view key) {
    auto value = member(element, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get_string().value_unsafe();
}

}  // namespace

// Parts are appended in the order they are met. A failure can leave earlier parts of the same
// message in `out`, so the caller drops the list when this fails.
tl::expected<void, std::string> render_message(simdjson::dom::element message, bool tools,
                                               std::vector<ConversationMessage>& out) {
    const auto info = member(message, "info");
    const auto role = info ? string_member(*info, "role") : std::nullopt;
    if (!role || (*role != "user" && *role != "assistant")) return load_fails("Malformed OpenCode message role");
    const MessageType type = *role == "user" ? MessageType::User : MessageType::Assistant;

    const auto time = info ? member(*info, "time") : std::nullopt;
    const auto created = time ? member(*time, "created") : std::nullopt;
    // Only a JSON integer passes: 1700000000000 is accepted, 1700000000000.0 is not.
    if (!created || !created->is_int64()) return load_fails("Malformed OpenCode message timestamp");
    const std::string timestamp = rfc3339_from_millis(created->get_int64().value_unsafe());

    const auto parts = member(message, "parts");
    if (!parts || !parts->is_array()) return load_fails("Malformed OpenCode message parts");
    simdjson::dom::array list = parts->get_array().value_unsafe();
    for (simdjson::dom::element part : list) {
        const auto kind = string_member(part, "type");
        // A part without a readable type is skipped, as are unknown types; only a "text" part
        // lacking its text fails the load.
        if (!kind) continue;
        if (*kind == "text") {
            const auto text = string_member(part, "text");
            if (!text) return load_fails("Malformed OpenCode message text");
            out.push_back(ConversationMessage{timestamp, type, std::string(*text), {}, false});
        } else if (*kind == "tool" && tools) {
            // An output wins over an error, and with neither the detail stays "(pending)". A part
            // with tool "bash" and only the error "exit 1" becomes "bash: exit 1".
            const std::string name(string_member(part, "tool").value_or("tool"));
            std::string detail = "(pending)";
            if (const auto state = member(part, "state")) {
                if (auto output = string_member(*state, "output")) {
                    detail = std::string(*output);
                } else if (auto error = string_member(*state, "error")) {
                    detail = std::string(*error);
                }
            }
            out.push_back(ConversationMessage{timestamp, MessageType::ToolResult, name + ": " + detail, {}, false});
        }
    }
    return {};
}

tl::expected<Conversation, std::string> ConversationReader::load(const Connection& connection,
                                                                 std::string_view reference, bool tools) {
    // Comes before the remembered result is looked at, so a disconnected connection is not
    // answered from memory.
    if (auto active = connection.check_active(); !active) return load_fails(active.error());
    // The cast cuts off fractions: 999 ms after the last load still counts as 0 and reuses it,
    // 1000 ms does not. Comparing flag pointers identifies the connection, and since the
    // remembered copy keeps its flag alive, a new connection cannot have the same address.
    if (last_ && last_->connection == connection.disconnected() && last_->reference == reference &&
        last_->tools == tools &&
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_->finished).count() == 0) {
        return last_->conversation;
    }
    // Dropped before any request, so a load that fails leaves no older result behind.
    last_.reset();
    if (!reader_client_) {
        auto made = client();
        if (!made) return load_fails(made.error());
        reader_client_ = std::move(*made);
    }
    HttpClient& http = *reader_client_;
    Budget budget = Budget::start(LOAD_BYTES, LOAD_TIME);

    auto wanted = split_id(reference);
    if (!wanted) return load_fails(wanted.error());
    QueryPairs detail_query;
    if (wanted->directory) detail_query.emplace_back("directory", *wanted->directory);
    auto detail_page = connection.get_page_bounded(http, budget, {"session", wanted->id}, detail_query);
    if (!detail_page) return load_fails(detail_page.error());
    auto detail = decode_session(detail_page->body);
    if (!detail) return load_fails("Malformed OpenCode response");
    // A bare id accepts whatever directory the server reports; a scoped one must match it exactly.
    if (detail->id != wanted->id || (wanted->directory && detail->directory != *wanted->directory)) {
        return load_fails("OpenCode session detail does not match requested identity");
    }
    if (detail->time.archived) return load_fails("OpenCode session is archived");
    // From here on the session is named as the server reported it.
    auto named = split_id(scoped_id(detail->id, detail->directory));
    // Building and splitting the scoped form again proves that the server's names form a valid
    // reference, and guarantees the directory that the page queries dereference.
    if (!named || !named->directory) return load_fails("Invalid OpenCode session identity");

    std::size_t page_size = FIRST_PAGE_SIZE;
    std::optional<std::string> cursor;
    std::set<std::string> seen;
    std::size_t rendered = 0;
    std::vector<std::vector<ConversationMessage>> pages;
    json::Parser parser;
    while (true) {
        // Counts finished pages, so retries with a smaller limit do not use it up. A conversation
        // ending on page 128 loads; a cursor to a 129th fails before the request.
        if (pages.size() >= MAX_PAGES) return load_fails("OpenCode conversation exceeds 128 pages");
        QueryPairs query{{"limit", std::to_string(page_size)}};
        if (cursor) query.emplace_back("before", *cursor);
        query.emplace_back("directory", *named->directory);
        auto page = connection.get_page_bounded(http, budget, {"session", named->id, "message"}, query);
        if (!page) {
            // Asks again with the same cursor and half the limit, so no message is skipped: 20,
            // 10, 5, 2, 1, then failure. The smaller size stays for later pages. The error is
            // recognized by its exact text, which must stay the same as where it is produced.
            if (page.error() == "OpenCode response exceeds 8 MiB" && page_size >= 2) {
                page_size /= 2;
                continue;
            }
            return load_fails(page.error());
        }
        auto root = parser.parse(page->body);
        if (!root || !root->is_array()) return load_fails("Malformed OpenCode response");
        simdjson::dom::array messages = root->get_array().value_unsafe();
        if (messages.size() > page_size) return load_fails("OpenCode server ignored message page limit");
        std::vector<ConversationMessage> list;
        for (simdjson::dom::element message : messages) {
            if (auto done = render_message(message, tools, list); !done) return load_fails(done.error());
        }
        rendered += list.size();
        if (rendered > MAX_MESSAGES) return load_fails("OpenCode conversation exceeds 10000 rendered messages");
        pages.push_back(std::move(list));
        if (!page->cursor) break;
        // A cursor seen before would lead round the same pages until a limit stopped the load.
        if (page->cursor->empty() || seen.count(*page->cursor) != 0) {
            return load_fails("OpenCode returned a repeated or empty pagination cursor");
        }
        // Has to copy the cursor before the next line moves it away.
        seen.insert(*page->cursor);
        cursor = std::move(page->cursor);
    }

    Conversation result;
    result.session_id = std::string(reference);
    result.messages.reserve(rendered);
    // Pages arrived newest first but are ordered inside: m21..m40 followed by m1..m20 comes out as
    // m1..m40.
    for (auto page = pages.rbegin(); page != pages.rend(); ++page) {
        for (auto& message : *page) result.messages.push_back(std::move(message));
    }
    // Asked again because the connection may have been dropped during the load; such a result is
    // neither remembered nor returned.
    if (auto active = connection.check_active(); !active) return load_fails(active.error());
    last_ = Remembered{std::string(reference), result, Clock::now(), connection.disconnected(), tools};
    return result;
}

namespace {

struct SharedReader {
    std::mutex mutex;
    bool unusable = false;  // a load ended abnormally while holding it
    ConversationReader reader;
};

SharedReader& shared_reader() {
    static SharedReader shared;
    return shared;
}

}  // namespace

tl::expected<Conversation, std::string> conversation(std::string_view reference, bool tools) {
    // Checked first, so a malformed reference is reported as such even when no server is
    // configured.
    if (auto split = split_id(reference); !split) return load_fails(split.error());
    std::optional<Connection> connection = cached_connection();
    if (!connection) return load_fails("OpenCode is not configured");

    SharedReader& shared = shared_reader();
    std::unique_lock lock(shared.mutex, std::try_to_lock);
    // `unusable` is read only once the lock is held, because the mutex guards it too.
    if (!lock.owns_lock() || shared.unusable) {
        return load_fails("OpenCode conversation load already in progress; retry shortly");
    }
    try {
        return shared.reader.load(*connection, reference, tools);
    } catch (...) {
        // Ordinary failures come back as values and leave the reader usable. An exception may have
        // stopped load() halfway, so the reader is not entered again. The lock is still held here,
        // as it was taken outside the try block.
        shared.unusable = true;
        throw;
    }
}

}  // namespace orvane::opencode
