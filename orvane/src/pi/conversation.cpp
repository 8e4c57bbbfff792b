/*
 * Turns one Pi transcript, found by its session id, into a flat list of messages. The reader
 * parses the file line by line as JSON and passes each record to pi_record_messages, which chooses
 * by role; assistant records go on to pi_assistant_messages, which chooses by block type. Both
 * append to the one vector the reader owns, so a record may add none, one or several messages. A
 * failed lookup, open or read, or a line that is not UTF-8, ends with an error and drops what was
 * gathered, while a line that does not parse is passed over.
 */
#include "pi/conversation.hpp"

#include <optional>

#include "pi/transcript.hpp"
#include "pi/tree.hpp"
#include "support/cache.hpp"
#include "support/home.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"
#include "support/text.hpp"

namespace orvane::pi {
namespace {

namespace fs = std::filesystem;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;
using session::MessageType;

std::optional<element> pi_member(object o, std::string_view key) {
    // Repeated keys: the last one counts, as everywhere in Pi's records.
    std::optional<element> found;
    // The walk does not stop at a match, since that would give the earliest duplicate:
    // {"type":"a","type":"b"} must give "b".
    for (auto field : o)
        if (field.key == key) found = field.value;
    return found;
}

std::optional<std::string_view> pi_text(const std::optional<element>& value) {
    // Null, numbers and other non-strings count as absent, so a caller can compare the result with
    // a literal and simply get false. The view points into the parsed document, which is why each
    // stored message copies it.
    if (!value || !value->is_string()) return std::nullopt;
    return value->get_string().value_unsafe();
}

bool is_blank_text(std::string_view text) { return support::text::trim_whitespace(text).empty(); }

// Compact JSON with object keys in byte order; empty when absent or unwritable.
std::string pi_arguments_text(const std::optional<element>& arguments) {
    if (!arguments) return {};
    // LastWins applies the duplicate rule of pi_member to the keys inside the arguments too.
    auto value = support::json::to_value(*arguments, support::json::Duplicates::LastWins);
    if (!value) return {};
    return support::json::write(*value);
}

// Each usable block becomes a message of its own, all with the record's timestamp and in block
// order. Content that is not an array gives nothing.
void pi_assistant_messages(object message, const std::string& timestamp, bool include_tools,
                        std::vector<PiConversationMessage>& out) {
    const auto content = pi_member(message, "content");
    if (!content || !content->is_array()) return;
    const simdjson::dom::array blocks = content->get_array().value_unsafe();
    for (element block_value : blocks) {
        if (!block_value.is_object()) continue;
        const object block = block_value.get_object().value_unsafe();
        const auto type = pi_text(pi_member(block, "type"));
        if (type == "thinking") {
            const auto thinking = pi_thinking_text(block);
            if (thinking && !is_blank_text(*thinking))
                out.push_back({timestamp, std::string(*thinking), MessageType::Thinking});
        } else if (type == "toolCall") {
            // Thinking and text come out either way; tool calls appear on request alone.
            if (!include_tools) continue;
            std::string text(pi_text(pi_member(block, "name")).value_or("tool"));
            const std::string arguments = pi_arguments_text(pi_member(block, "arguments"));
            // A call with absent or null arguments shows as its bare name. An empty object still
            // counts as arguments: a block named "ls" with {} gives "ls {}".
            if (!arguments.empty() && arguments != "null") text += " " + arguments;
            out.push_back({timestamp, std::move(text), MessageType::ToolUse});
        } else if (type == "text") {
            const auto text = pi_text(pi_member(block, "text"));
            if (text && !is_blank_text(*text)) out.push_back({timestamp, std::string(*text), MessageType::Assistant});
        }
    }
}

void pi_record_messages(element record_value, bool include_tools, std::vector<PiConversationMessage>& out) {
    if (!record_value.is_object()) return;
    const object record = record_value.get_object().value_unsafe();
    // An empty optional is unequal to the literal, so a record whose type is missing or not a
    // string leaves here as well.
    if (pi_text(pi_member(record, "type")) != "message") return;
    const auto message_value = pi_member(record, "message");
    if (!message_value || !message_value->is_object()) return;
    const object message = message_value->get_object().value_unsafe();
    const std::string timestamp = pi_timestamp_text(record_value).value_or("");
    const auto role = pi_text(pi_member(message, "role"));
    if (role == "assistant") {
        pi_assistant_messages(message, timestamp, include_tools, out);
    } else if (role == "user") {
        // A prompt made of several texts gives several messages, and blank ones are left out.
        for (const auto text : message_texts(message))
            if (!is_blank_text(text)) out.push_back({timestamp, std::string(text), MessageType::User});
    } else if (role == "toolResult" && include_tools) {
        const std::string name(pi_text(pi_member(message, "toolName")).value_or("tool"));
        // The cut comes before the failure prefix is added, so the prefix never costs result text:
        // a failed "bash" result cut to 2000 characters ends up 13 longer, with "bash failed: " in
        // front.
        std::string result = truncate_chars(tool_result_text(message), TOOL_RESULT_CHARS);
        const auto is_error = pi_member(message, "isError");
        // Nothing but a JSON true marks a failure; a missing flag, null or the string "true"
        // leaves the result as a plain one.
        const bool failed = is_error && is_error->type() == element_type::BOOL && is_error->get_bool().value_unsafe();
        out.push_back({timestamp, failed ? name + " failed: " + result : std::move(result), MessageType::ToolResult});
    }
}

}  // namespace

tl::expected<std::vector<PiConversationMessage>, std::string> read_pi_conversation_under(
    const fs::path& home, std::string_view session_id, bool include_tools) {
    const auto path = pi_conversation_path_for_session(home, session_id);
    if (!path) return tl::make_unexpected("pi session " + std::string(session_id) + " not found");
    const auto failure = [](std::string_view reason) {
        return tl::make_unexpected("Failed to read pi transcript: " + std::string(reason));
    };
    auto file = support::cache::open_regular(*path);
    if (!file) return failure(file.error().message);

    std::vector<PiConversationMessage> messages;
    support::json::Parser parser;
    // Pi writes a whole prompt or tool result on one line, however long: a line over the reader's
    // bound is read shortened (its runaway strings cut), never held whole.
    support::lines::LineReader lines(file->fd(), 0);
    lines.long_lines(support::lines::LineReader::Long::Shorten);
    std::string_view line;
    while (true) {
        const auto step = lines.next(line);
        if (step == support::lines::LineReader::Step::Error) return failure(lines.error().message());
        if (step == support::lines::LineReader::Step::End) break;
        // Tested on the whole line before it is trimmed or parsed, so bad bytes fail the read even
        // where the JSON would have been skipped.
        if (!simdjson::validate_utf8(line.data(), line.size())) return failure("stream did not contain valid UTF-8");
        const std::string_view trimmed = support::text::trim_whitespace(line);
        if (trimmed.empty()) continue;
        auto root = parser.parse_padded(trimmed);
        // A line that is not valid JSON, such as one cut off in mid-record, costs only itself.
        if (!root) continue;
        // The record is used up before the next turn, because the parser is shared by all lines
        // and its next parse replaces this document.
        pi_record_messages(*root, include_tools, messages);
    }
    return messages;
}

tl::expected<std::vector<PiConversationMessage>, std::string> read_pi_conversation_with_tools(
    std::string_view session_id, bool include_tools) {
    const auto home = support::home_dir();
    if (!home) return tl::make_unexpected(std::string("Failed to get home directory"));
    return read_pi_conversation_under(*home, session_id, include_tools);
}

}  // namespace orvane::pi
