#pragma once
// The whole conversation of one OpenCode session, read page by page from its server.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "session/message.hpp"
#include "opencode/connection.hpp"

// Declared only: the session files that include this header never parse JSON themselves.
namespace simdjson::dom {
class element;
}

namespace orvane::opencode {

struct ConversationMessage {
    std::string timestamp;  // RFC 3339 in UTC; empty when out of range
    session::MessageType messageType = session::MessageType::User;
    std::string content;
    std::vector<std::string> images;  // OpenCode gives none
    bool truncated = false;

    bool operator==(const ConversationMessage&) const = default;
};

struct Conversation {
    std::string session_id;  // the reference as asked for
    std::string provider = "opencode";
    std::vector<ConversationMessage> messages;  // oldest first
};

// Appends the messages rendered from one message of the server's answer: its texts, and with
// `tools` one message per tool part. Fails with "Malformed OpenCode message role", "... timestamp",
// "... parts" or "... text".
tl::expected<void, std::string> render_message(simdjson::dom::element message, bool tools,
                                               std::vector<ConversationMessage>& out);

// Loads one conversation at a time and remembers the latest for a second.
class ConversationReader {
public:
    tl::expected<Conversation, std::string> load(const Connection& connection, std::string_view reference,
                                                 bool tools);

private:
    struct Remembered {
        std::string reference;
        Conversation conversation;
        Clock::time_point finished;
        std::shared_ptr<std::atomic<bool>> connection;
        bool tools = false;
    };
    std::optional<Remembered> last_;
    std::optional<HttpClient> reader_client_;
};

// The conversation of a bare or scoped OpenCode identity (without "opencode:"); `tools` adds one
// message per tool part. A second caller while a load runs is refused at once.
tl::expected<Conversation, std::string> conversation(std::string_view reference, bool tools);

}  // namespace orvane::opencode
