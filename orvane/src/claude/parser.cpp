/*
 * Reads Claude Code's JSONL transcripts and its sessions index, turning them into typed records,
 * conversation messages and session titles. A line passes through the thread's parser into
 * `read_entry`, strict about assistant messages and lenient about user messages; lists of records
 * leave out lines that fail. The tail reader finds the last lines of a file by reading backwards.
 * Messages are made in two ways, from records by `extract_messages` or straight from a line by the
 * `append_` functions, and both must accept and produce the same things. Titles are found by a
 * byte search that parses only the lines it hits.
 */
#include "claude/parser.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>
#include <simdjson.h>

#include "support/expected.hpp"
#include "support/json_string.hpp"
#include "support/lines.hpp"
#include "support/text.hpp"

namespace orvane::claude::parser {

// ---- Records ---------------------------------------------------------------------------------

namespace {

namespace json = support::json;
using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

template <class T>
using Expected = tl::expected<T, std::string>;

// One parser per thread: its buffers are reused for every line that thread reads.
json::Parser& thread_parser() {
    // A parse reuses the memory of the one before, so elements and string views from a line are
    // valid only until this thread parses the next. Whatever has to last longer is copied into the
    // record.
    thread_local json::Parser parser;
    return parser;
}

tl::unexpected<std::string> fail(std::string message) { return tl::unexpected(std::move(message)); }

// Copies the text out of the parser's memory, so the result can outlive the parsed line.
Expected<std::string> required_text(const json::Field& field) {
    auto value = json::required<std::string_view>(field);
    if (!value) return support::forward_error(value);
    return std::string(*value);
}

// Has three outcomes: an error for a value that cannot be read, an empty optional for none, and
// otherwise a copy of the text.
Expected<std::optional<std::string>> optional_text(const json::Field& field) {
    auto value = json::optional<std::string_view>(field);
    if (!value) return support::forward_error(value);
    if (!*value) return std::optional<std::string>();
    return std::optional<std::string>(std::string(**value));
}

// Reads `type` alone, because the other keys to look for depend on it. The view points into the
// parser's memory.
Expected<std::string_view> read_tag(object obj) {
    auto fields = json::find_fields<1>(obj, {"type"});
    if (!fields) return support::forward_error(fields);
    return json::required<std::string_view>((*fields)[0]);
}

// Copies a value of any shape into a tree of its own. Repeated keys inside it do not fail the
// record; the last one counts.
Expected<json::Value> whole_value(const json::Field& field) {
    auto value = json::required<element>(field);
    if (!value) return support::forward_error(value);
    return json::to_value(*value, json::Duplicates::LastWins);
}

// ---- strict records ----

Expected<Usage> read_usage(element value) {
    auto obj = json::get<object>(value, "usage");
    if (!obj) return support::forward_error(obj);
    auto f = json::find_fields<4>(*obj, {"input_tokens", "output_tokens", "cache_creation_input_tokens",
                                         "cache_read_input_tokens"});
    if (!f) return support::forward_error(f);
    Usage usage;
    // Slot i receives the value of key i above, so both lists have to keep the same order. A count
    // that is absent stays empty, which keeps it distinct from a count of 0.
    std::optional<std::uint32_t>* members[4] = {&usage.input_tokens, &usage.output_tokens,
                                                &usage.cache_creation_input_tokens,
                                                &usage.cache_read_input_tokens};
    for (std::size_t i = 0; i < 4; ++i) {
        auto count = json::optional<std::uint32_t>((*f)[i]);
        if (!count) return support::forward_error(count);
        *members[i] = *count;
    }
    return usage;
}

// Reads one content block according to its `type`. A known kind with a bad field is an error and
// costs the whole message, while an unknown kind becomes `Unknown` and costs nothing.
// `append_block_message` repeats these checks, so a change here has to be made there too.
Expected<MessageContent> read_block(element value) {
    auto obj = json::get<object>(value, "content");
    if (!obj) return support::forward_error(obj);
    auto tag = read_tag(*obj);
    if (!tag) return support::forward_error(tag);

    if (*tag == "text") {
        auto f = json::find_fields<1>(*obj, {"text"});
        if (!f) return support::forward_error(f);
        auto text = required_text((*f)[0]);
        if (!text) return support::forward_error(text);
        return MessageContent{MessageContent::Text{std::move(*text)}};
    }
    if (*tag == "thinking") {
        auto f = json::find_fields<2>(*obj, {"thinking", "signature"});
        if (!f) return support::forward_error(f);
        auto thinking = required_text((*f)[0]);
        if (!thinking) return support::forward_error(thinking);
        auto signature = optional_text((*f)[1]);
        if (!signature) return support::forward_error(signature);
        return MessageContent{MessageContent::Thinking{std::move(*thinking), std::move(*signature)}};
    }
    if (*tag == "tool_use") {
        auto f = json::find_fields<3>(*obj, {"id", "name", "input"});
        if (!f) return support::forward_error(f);
        auto id = required_text((*f)[0]);
        if (!id) return support::forward_error(id);
        auto name = required_text((*f)[1]);
        if (!name) return support::forward_error(name);
        auto input = whole_value((*f)[2]);
        if (!input) return support::forward_error(input);
        return MessageContent{MessageContent::ToolUse{std::move(*id), std::move(*name), std::move(*input)}};
    }
    if (*tag == "tool_result") {
        auto f = json::find_fields<3>(*obj, {"tool_use_id", "content", "is_error"});
        if (!f) return support::forward_error(f);
        auto id = required_text((*f)[0]);
        if (!id) return support::forward_error(id);
        // The result's content has to be a string here, whereas `read_user_message` also accepts a
        // list of parts.
        auto content = required_text((*f)[1]);
        if (!content) return support::forward_error(content);
        auto is_error = json::optional<bool>((*f)[2]);
        if (!is_error) return support::forward_error(is_error);
        return MessageContent{MessageContent::ToolResult{std::move(*id), std::move(*content), *is_error}};
    }
    return MessageContent{MessageContent::Unknown{}};
}

Expected<AssistantMessage> read_assistant_message(element value) {
    auto obj = json::get<object>(value, "message");
    if (!obj) return support::forward_error(obj);
    auto f = json::find_fields<7>(*obj, {"model", "id", "role", "content", "stop_reason", "stop_sequence", "usage"});
    if (!f) return support::forward_error(f);
    AssistantMessage message;
    auto model = required_text((*f)[0]);
    if (!model) return support::forward_error(model);
    auto id = required_text((*f)[1]);
    if (!id) return support::forward_error(id);
    auto role = required_text((*f)[2]);
    if (!role) return support::forward_error(role);
    auto blocks = json::required<array>((*f)[3]);
    if (!blocks) return support::forward_error(blocks);
    // The blocks keep their order, and the first one that cannot be read fails the whole message,
    // so no record holds only part of its content.
    for (element block : *blocks) {
        auto content = read_block(block);
        if (!content) return support::forward_error(content);
        message.content.push_back(std::move(*content));
    }
    auto stop_reason = optional_text((*f)[4]);
    if (!stop_reason) return support::forward_error(stop_reason);
    auto stop_sequence = optional_text((*f)[5]);
    if (!stop_sequence) return support::forward_error(stop_sequence);
    const json::Field& usage = (*f)[6];
    // A `usage` of null counts as missing; any other value has to read correctly or the message
    // fails.
    if (usage.value && !usage.value->is_null()) {
        auto read = read_usage(*usage.value);
        if (!read) return support::forward_error(read);
        message.usage = *read;
    }
    message.model = std::move(*model);
    message.id = std::move(*id);
    message.role = std::move(*role);
    message.stop_reason = std::move(*stop_reason);
    message.stop_sequence = std::move(*stop_sequence);
    return message;
}

// ---- the lenient user message ----

// Inside a user message a repeated key counts with its last value.
template <std::size_t N>
std::array<json::Field, N> last_fields(object obj, const std::array<std::string_view, N>& keys) {
    auto fields = json::find_fields<N>(obj, keys, json::Duplicates::LastWins);
    if (fields) return *fields;
    // If the lookup fails, the fields are returned with their keys but no values. Callers then
    // treat them as missing, which keeps the user message free of errors.
    std::array<json::Field, N> empty;
    for (std::size_t i = 0; i < N; ++i) empty[i].key = keys[i];
    return empty;
}

// `value_unsafe` skips simdjson's own error check, so the type has to be tested first, as is done
// here.
std::optional<std::string_view> string_of(const json::Field& field) {
    if (!field.value || field.value->type() != element_type::STRING) return std::nullopt;
    return field.value->get_string().value_unsafe();
}

// Takes an optional so that a looked-up field and a list item can be passed alike; no value and a
// value of another kind both give nothing.
std::optional<object> object_of(const std::optional<element>& value) {
    if (!value || value->type() != element_type::OBJECT) return std::nullopt;
    return value->get_object().value_unsafe();
}

// Does not fail: what it cannot use is skipped, and a message that is no object gives the role
// "user" with empty content. Text from all usable blocks is gathered first and joined with line
// feeds at the end.
UserMessage read_user_message(element value) {
    UserMessage message;
    message.role = "user";
    const std::optional<object> obj = object_of(value);
    if (!obj) return message;
    const auto f = last_fields<2>(*obj, {"role", "content"});
    if (auto role = string_of(f[0])) message.role = std::string(*role);

    const std::optional<element>& content = f[1].value;
    if (!content) return message;
    // Plain text is taken as it stands and can carry neither images nor a tool result.
    if (content->type() == element_type::STRING) {
        message.content = std::string(content->get_string().value_unsafe());
        return message;
    }
    if (content->type() != element_type::ARRAY) return message;

    // These are views into the parsed line and remain valid here, since no other line is parsed
    // before they are joined.
    std::vector<std::string_view> pieces;
    const array items = content->get_array().value_unsafe();
    for (element item : items) {
        const std::optional<object> block = object_of(item);
        if (!block) continue;
        const auto b = last_fields<4>(*block, {"type", "text", "source", "content"});
        const std::optional<std::string_view> type = string_of(b[0]);
        if (!type) continue;
        if (*type == "text") {
            if (auto text = string_of(b[1])) pieces.push_back(*text);
        } else if (*type == "image") {
            if (!b[2].value) continue;
            const std::optional<object> source = object_of(b[2].value);
            if (!source) continue;
            const auto s = last_fields<2>(*source, {"media_type", "data"});
            const std::optional<std::string_view> data = string_of(s[1]);
            // An image without a `data` string is left out, while one without a media type is
            // taken as image/png.
            if (!data) continue;
            const std::optional<std::string_view> media_type = string_of(s[0]);
            message.images.push_back(
                ImageBlock{std::string(media_type.value_or("image/png")), std::string(*data)});
        } else if (*type == "tool_result") {
            // One such block marks the whole message as a tool result, even if the block has no
            // content. The message builders test this mark before anything else.
            message.is_tool_result = true;
            const std::optional<element>& result = b[3].value;
            if (!result) continue;
            if (result->type() == element_type::STRING) {
                pieces.push_back(result->get_string().value_unsafe());
            } else if (result->type() == element_type::ARRAY) {
                const array parts = result->get_array().value_unsafe();
                for (element part : parts) {
                    // A part counts if it has a `text` string, whatever its own `type` says; other
                    // parts are passed over.
                    const std::optional<object> part_obj = object_of(part);
                    if (!part_obj) continue;
                    const auto p = last_fields<1>(*part_obj, {"text"});
                    if (auto text = string_of(p[0])) pieces.push_back(*text);
                }
            }
        }
    }
    if (!pieces.empty()) {
        // One line feed between neighbours plus the lengths: "ab" and "c" need 1 + 2 + 1 = 4 bytes
        // for "ab\nc". Reserving that avoids growing the string piece by piece.
        std::size_t total = pieces.size() - 1;
        for (std::string_view piece : pieces) total += piece.size();
        message.content.reserve(total);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) message.content += '\n';
            message.content += pieces[i];
        }
    } else if (message.is_tool_result) {
        // Stands in for a result without readable text, such as one holding only an image, so the
        // message is not left empty.
        message.content = "[tool result]";
    }
    return message;
}

// ---- the line ----

Expected<SessionEntryBase> read_base(std::span<const json::Field> f) {
    // f holds, in order: uuid, timestamp, sessionId, cwd, version, gitBranch, parentUuid,
    // isSidechain, slug.
    SessionEntryBase base;
    auto uuid = required_text(f[0]);
    if (!uuid) return support::forward_error(uuid);
    auto timestamp = required_text(f[1]);
    if (!timestamp) return support::forward_error(timestamp);
    // Field i goes to slot i - 2. The slot for f[3], `cwd`, is null because that member is a path
    // and is set in a branch of its own, so the null is not dereferenced.
    std::optional<std::string>* texts[] = {&base.sessionId, nullptr, &base.version, &base.gitBranch,
                                           &base.parentUuid};
    for (std::size_t i = 2; i <= 6; ++i) {
        auto text = optional_text(f[i]);
        if (!text) return support::forward_error(text);
        if (i == 3) {
            if (*text) base.cwd = std::filesystem::path(std::move(**text));
        } else {
            *texts[i - 2] = std::move(*text);
        }
    }
    auto sidechain = json::optional<bool>(f[7]);
    if (!sidechain) return support::forward_error(sidechain);
    base.isSidechain = *sidechain;
    auto slug = optional_text(f[8]);
    if (!slug) return support::forward_error(slug);
    base.slug = std::move(*slug);
    base.uuid = std::move(*uuid);
    base.timestamp = std::move(*timestamp);
    return base;
}

// Turns one parsed line into a record according to its `type`. A known kind with a missing or
// wrong field is an error, but an unknown kind succeeds as `Unknown`, so new kinds of lines do not
// count as damaged.
Expected<SessionEntry> read_entry(element root) {
    auto obj = json::get<object>(root, "entry");
    if (!obj) return support::forward_error(obj);
    auto tag = read_tag(*obj);
    if (!tag) return support::forward_error(tag);

    if (*tag == "user" || *tag == "assistant") {
        auto f = json::find_fields<10>(*obj, {"message", "uuid", "timestamp", "sessionId", "cwd", "version",
                                              "gitBranch", "parentUuid", "isSidechain", "slug"});
        if (!f) return support::forward_error(f);
        auto message = json::required<element>((*f)[0]);
        if (!message) return support::forward_error(message);
        // f[0] is the message; the nine fields after it are in the order `read_base` expects.
        // Adding a key to the list above means changing the count here and the positions there.
        auto base = read_base(std::span<const json::Field>(f->data() + 1, 9));
        if (!base) return support::forward_error(base);
        // The lenient reader cannot fail, so a user line is refused only for its common fields or
        // a missing message.
        if (*tag == "user") {
            return SessionEntry{SessionEntry::User{std::move(*base), read_user_message(*message)}};
        }
        auto assistant = read_assistant_message(*message);
        if (!assistant) return support::forward_error(assistant);
        return SessionEntry{SessionEntry::Assistant{std::move(*base), std::move(*assistant)}};
    }
    if (*tag == "file-history-snapshot") {
        auto f = json::find_fields<3>(*obj, {"messageId", "snapshot", "isSnapshotUpdate"});
        if (!f) return support::forward_error(f);
        auto id = required_text((*f)[0]);
        if (!id) return support::forward_error(id);
        auto snapshot = whole_value((*f)[1]);
        if (!snapshot) return support::forward_error(snapshot);
        auto update = json::required<bool>((*f)[2]);
        if (!update) return support::forward_error(update);
        return SessionEntry{SessionEntry::FileHistorySnapshot{std::move(*id), std::move(*snapshot), *update}};
    }
    if (*tag == "summary" || *tag == "custom-title" || *tag == "ai-title") {
        // These three kinds have the same shape, two required strings, and differ only in their
        // keys: "ai-title" reads `aiTitle` and `sessionId`, "summary" reads `summary` and
        // `leafUuid`.
        const std::string_view first = *tag == "summary" ? "summary" : *tag == "custom-title" ? "customTitle" : "aiTitle";
        const std::string_view second = *tag == "summary" ? "leafUuid" : "sessionId";
        auto f = json::find_fields<2>(*obj, {first, second});
        if (!f) return support::forward_error(f);
        auto a = required_text((*f)[0]);
        if (!a) return support::forward_error(a);
        auto b = required_text((*f)[1]);
        if (!b) return support::forward_error(b);
        if (*tag == "summary") return SessionEntry{SessionEntry::Summary{std::move(*a), std::move(*b)}};
        if (*tag == "custom-title") return SessionEntry{SessionEntry::CustomTitle{std::move(*a), std::move(*b)}};
        return SessionEntry{SessionEntry::AiTitle{std::move(*a), std::move(*b)}};
    }
    return SessionEntry{SessionEntry::Unknown{}};
}

// As parse_session_entry, without copying: the line must be followed by SIMDJSON_PADDING
// readable bytes.
Expected<SessionEntry> parse_session_entry_padded(std::string_view line) {
    auto root = thread_parser().parse_padded(line);
    if (!root) return support::forward_error(root);
    return read_entry(*root);
}

// Lines that do not parse are left out without a report, so the result can be shorter than the
// input and its positions need not match those of the lines.
template <class Line>
std::vector<SessionEntry> parse_lines(std::span<const Line> lines) {
    std::vector<SessionEntry> entries;
    entries.reserve(lines.size());
    for (const Line& line : lines) {
        if (auto entry = parse_session_entry(line)) entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace

// Only user and assistant records carry the common fields, so callers have to expect a null
// pointer for the other kinds. The pointer refers into this entry and lasts no longer than it
// does.
const SessionEntryBase* SessionEntry::base() const {
    if (const auto* user = as<User>()) return &user->base;
    if (const auto* assistant = as<Assistant>()) return &assistant->base;
    return nullptr;
}

// Works for a line with nothing readable after it. Where the padding is known to be there,
// `parse_session_entry_padded` avoids the copy.
tl::expected<SessionEntry, std::string> parse_session_entry(std::string_view line) {
    auto root = thread_parser().parse(line);
    if (!root) return support::forward_error(root);
    return read_entry(*root);
}

std::vector<SessionEntry> parse_jsonl_entries(std::span<const std::string> lines) { return parse_lines(lines); }

std::vector<SessionEntry> parse_jsonl_entries(std::span<const std::string_view> lines) {
    return parse_lines(lines);
}

// ---- Tail reader -----------------------------------------------------------------------------

namespace {

std::string os_text(int err) { return std::system_category().message(err); }

// Reads [offset, offset + size) whole; the file ending early is an error.
std::optional<std::string> pread_exact(int fd, char* out, std::size_t size, std::uint64_t offset) {
    // An empty result of this function means success, and a text is the error. A read may return
    // fewer bytes than asked for, so the loop goes on from `done` until the whole range is there.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_text(errno);
        }
        // The end of the file came before the end of the range, which happens when the file was
        // shortened after its length was taken.
        if (got == 0) return std::string("failed to fill whole buffer");
        done += static_cast<std::size_t>(got);
    }
    return std::nullopt;
}

// Decides from ASCII bytes alone where it can. From the first non-ASCII byte on, `trim_whitespace`
// judges the rest, so white space beyond ASCII can still make a line blank. The range '\t' to '\r'
// covers tab, line feed, vertical tab, form feed and carriage return.
bool is_blank(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
        if (c < 0x80) return false;
        return support::text::trim_whitespace(line.substr(i)).empty();
    }
    return true;
}

// The lines of a window, a "\r" before a line feed removed.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
    support::lines::for_each_line(text, [&](std::string_view line, bool terminated) {
        // Only a line that ended in a line feed loses its '\r'. On an unfinished last line it
        // stays, as it may be part of the text.
        if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        return visit(line, terminated);
    });
}

// Whether a line piece holds anything but ASCII white space.
bool has_content(std::string_view piece) {
    // Unlike `is_blank`, this counts any non-ASCII byte as content: a piece can begin or end in
    // the middle of a character, where it could not be decoded.
    for (const char c : piece) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != ' ' && (byte < '\t' || byte > '\r')) return true;
    }
    return false;
}

// Expects the blank lines to be gone already. Keeps the order, returns all lines when there are no
// more than n, and copies them, because the views point into a buffer local to the caller.
std::vector<std::string> last_non_blank(const std::vector<std::string_view>& lines, std::size_t n) {
    const std::size_t keep = std::min(n, lines.size());
    std::vector<std::string> out;
    out.reserve(keep);
    for (std::size_t i = lines.size() - keep; i < lines.size(); ++i) out.emplace_back(lines[i]);
    return out;
}

}  // namespace

tl::expected<std::vector<std::string>, std::string> read_last_n_lines_from(const support::cache::File& file,
                                                                          std::size_t n) {
    // Read by position only: the descriptor may be shared by other readers of the pass.
    const int fd = file.fd();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(fmt::format("Failed to read file metadata: {}", os_text(errno)));
    }
    const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    if (length == 0) return std::vector<std::string>();

    // A short file is simply read whole from the start. Only longer ones take the backward search
    // further down.
    if (length < TAIL_WHOLE_FILE_LIMIT) {
        // Read to the end as found (the agent may have appended since the length was taken).
        std::string text;
        text.resize(TAIL_WHOLE_FILE_LIMIT);
        std::size_t have = 0;
        bool complete = false;
        while (true) {
            // The buffer can fill up although the file was shorter than it a moment ago, because
            // the file may be growing; it is then doubled.
            if (have == text.size()) text.resize(text.size() * 2);
            const ssize_t got = ::pread(fd, text.data() + have, text.size() - have, static_cast<off_t>(have));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // Only a result of 0 is the real end. After an error the last line may be cut,
                // which is dealt with below.
                complete = got == 0;
                break;
            }
            have += static_cast<std::size_t>(got);
        }
        text.resize(have);
        std::string_view readable = text;
        if (!complete) {
            // A read error ends the list with the last line that was read whole.
            const std::size_t last_nl = readable.rfind('\n');
            // Everything after the last line feed is dropped; with no line feed at all, nothing
            // remains.
            readable = last_nl == std::string_view::npos ? std::string_view() : readable.substr(0, last_nl + 1);
        }
        std::vector<std::string_view> kept;
        for_each_line(readable, [&](std::string_view line, bool) {
            // A line that is not UTF-8 ends the reading, as does the end of the file.
            if (!simdjson::validate_utf8(line.data(), line.size())) return false;
            if (!is_blank(line)) kept.push_back(line);
            return true;
        });
        return last_non_blank(kept, n);
    }

    // Reads back until the window holds n whole non-blank lines: blank lines appended after the
    // last record must not push it out of the window. Counted from the end, a line feed counts
    // when the line after it has content. A line longer than the line bound is dropped as soon as
    // it passes the bound and skipped to its start without being held; the window as a whole
    // stops growing at TAIL_WINDOW_LIMIT.
    // `chunks` holds the window back to front: chunks.back() is its earliest part.
    std::vector<std::string> chunks;
    // Bytes now in `chunks`, compared with the window limit. It has to change with each addition
    // and removal there.
    std::uint64_t held = 0;
    // The next chunk to read ends here. It starts from the length taken above, so lines appended
    // during the search are not seen.
    std::uint64_t end = length;
    std::size_t non_blank = 0;
    // Line feeds followed by a blank line. Counting them bounds the search through a long stretch
    // of empty lines, which would otherwise go on without finding a record.
    std::size_t blank_ends = 0;
    // Whether the line being scanned has shown content so far. It carries over from chunk to
    // chunk, since the line may start in an earlier one.
    bool content_after = false;
    std::uint64_t line_bytes = 0;  // of the line the backward scan is in, held or skipped
    // Set while the scan is inside a line that is over the bound. Its bytes are passed over until
    // the line feed before it is reached.
    bool skipping = false;
    // Drops the held front of the window back to its first line feed: the line being scanned.
    const auto drop_front_line = [&](std::uint64_t bytes) {
        held -= bytes;
        // Whole chunks go first, then part of the next one. To drop 10 bytes when the earliest
        // chunk has 4, that chunk is popped and 6 bytes are erased from the start of the following
        // one.
        while (bytes > 0 && !chunks.empty()) {
            if (chunks.back().size() <= bytes) {
                bytes -= chunks.back().size();
                chunks.pop_back();
            } else {
                chunks.back().erase(0, static_cast<std::size_t>(bytes));
                bytes = 0;
            }
        }
    };
    while (true) {
        // Never asks for more than is left before `end`, so the last step back lands exactly on
        // offset 0.
        const std::uint64_t size = std::min<std::uint64_t>(end, skipping ? TAIL_SKIP_CHUNK_SIZE : TAIL_CHUNK_SIZE);
        const std::uint64_t start = end - size;
        std::string chunk(size, '\0');
        if (auto error = pread_exact(fd, chunk.data(), chunk.size(), start)) {
            return fail(fmt::format("Failed to read JSONL chunk: {}", *error));
        }
        // With `skipping`, the bytes after `keep_until` belong to the skipped line.
        std::size_t keep_until = chunk.size();
        // Back through the chunk a line piece at a time: [0, pos) is still to be scanned.
        std::size_t pos = chunk.size();
        while (pos > 0) {
            // Finds the last line feed before `pos`. The piece runs from just after it to `pos`,
            // or from the chunk's start if there is none.
            const void* found = ::memrchr(chunk.data(), '\n', pos);
            const std::size_t piece_start =
                found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data()) + 1 : 0;
            if (!skipping) {
                const std::size_t piece = pos - piece_start;
                // Tested before the piece is added, so a line of exactly the bound is still
                // accepted.
                if (line_bytes + piece > support::lines::MAX_LINE_BYTES) {
                    // Too long to be a record: what is held of it goes, the rest is passed over.
                    // No line feed follows in this chunk (the line is longer than it), so the
                    // line's bytes here are those from `cut` on, and the rest is held.
                    const std::size_t cut = pos - (support::lines::MAX_LINE_BYTES + 1 - line_bytes);
                    line_bytes = support::lines::MAX_LINE_BYTES + 1;
                    drop_front_line(line_bytes - (chunk.size() - cut));
                    skipping = true;
                    content_after = false;
                    keep_until = cut;
                    pos = cut;
                    // Goes round again from `cut` in skipping mode, to look for the start of the
                    // line in the rest of this chunk.
                    continue;
                }
                line_bytes += piece;
                // Once content has been found, the rest of the line need not be looked at.
                if (!content_after) content_after = has_content(std::string_view(chunk).substr(piece_start, piece));
            }
            // The line goes on into the chunk before this one, so `line_bytes` and `content_after`
            // are left standing for the next round.
            if (found == nullptr) break;
            // The line feed before the piece.
            if (skipping) {
                skipping = false;
                // The start of the skipped line is reached: everything up to and including the
                // line feed before it belongs to other lines and is kept.
                keep_until = piece_start;
            } else if (content_after) {
                // The line feed in front shows that this line is in the window from its first
                // byte, so only whole lines are counted.
                ++non_blank;
            } else {
                ++blank_ends;
            }
            content_after = false;
            line_bytes = 0;
            // Leaves the line feed itself out, so the next piece ends right before it and line
            // feeds do not count as line bytes.
            pos = piece_start - 1;
        }
        // The skipped line starts before this chunk, so nothing of the chunk is kept.
        if (skipping) keep_until = 0;
        held += keep_until;
        chunk.resize(keep_until);
        if (!chunk.empty()) chunks.push_back(std::move(chunk));
        // Stops at the start of the file, with enough lines, or after too many blank ones. With
        // enough lines the window may begin with a cut line, but that one comes before the n
        // counted and is not among the lines returned.
        if (start == 0 || non_blank >= n || blank_ends > TAIL_BLANK_LINES_LIMIT) break;
        if (held >= TAIL_WINDOW_LIMIT || length - start >= TAIL_READ_BACK_LIMIT) {
            // The earliest line held may be cut: it goes.
            if (!skipping && line_bytes > 0) drop_front_line(line_bytes);
            break;
        }
        end = start;
    }
    std::string window;
    window.reserve(chunks.size() * TAIL_CHUNK_SIZE);
    // The chunks were gathered from the end of the file backwards, so they are joined in reverse
    // to restore the file's order.
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) window += *it;
    chunks.clear();
    // Checked only once the window is joined, because a character can be split between two chunks.
    // Damaged bytes are replaced here, so the lines around them stay usable, whereas the
    // short-file branch ends at the first damaged line.
    if (!simdjson::validate_utf8(window.data(), window.size())) window = support::text::lossy_utf8(window);

    std::vector<std::string_view> kept;
    for_each_line(window, [&](std::string_view line, bool) {
        if (!is_blank(line)) kept.push_back(line);
        return true;
    });
    return last_non_blank(kept, n);
}

// The n here counts lines, not records: lines that do not parse are dropped afterwards, so fewer
// than n entries can come back even from a long file.
tl::expected<std::vector<SessionEntry>, std::string> parse_last_n_entries(const std::filesystem::path& path,
                                                                          std::size_t n) {
    auto file = support::cache::open_regular(path);
    if (!file) return fail(fmt::format("Failed to open JSONL file: {}", file.error().message));
    return parse_last_n_entries_from(std::move(*file), n);
}

// Takes the file over, while the variant below only borrows it and leaves it open for its caller.
tl::expected<std::vector<SessionEntry>, std::string> parse_last_n_entries_from(support::cache::File file, std::size_t n) {
    return parse_last_n_entries_in(file, n);
}

tl::expected<std::vector<SessionEntry>, std::string> parse_last_n_entries_in(const support::cache::File& file,
                                                                             std::size_t n) {
    auto lines = read_last_n_lines_from(file, n);
    if (!lines) return support::forward_error(lines);
    return parse_jsonl_entries(std::span<const std::string>(*lines));
}

// ---- Conversation ----------------------------------------------------------------------------

namespace {

// The name is a view into the text given to `read_tags` and must not outlive it. The value is a
// string of its own, since removing escape sequences changes it.
struct Tag {
    std::string_view name;
    std::string value;
};

// Drops terminal escape sequences: every ESC, and after "ESC [" everything up to and including
// the next ASCII letter.
std::string strip_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // An ESC that is not followed by '[' is dropped alone and the text after it stays. In ESC
    // "[31mred" the scan moves to the 'm' and leaves "red".
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\x1b') {
            out += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) ++j;
            // If no letter follows, the sequence counts as unfinished and the rest of the text is
            // dropped with it.
            i = j;  // the letter itself, or the end
        }
    }
    return out;
}

// The tags of a system-content text, read flat: values are not searched for inner tags.
std::vector<Tag> read_tags(std::string_view text) {
    using support::text::trim_start_whitespace;
    using support::text::trim_whitespace;
    std::vector<Tag> tags;
    std::string_view rest = trim_whitespace(text);
    // Each round takes one tag and its value off the front. The first thing that does not fit,
    // such as a missing '>' or closing tag, ends the reading, and the tags found so far are
    // returned.
    while (true) {
        rest = trim_start_whitespace(rest);
        if (rest.empty()) break;
        // Text standing between two tags is passed over without being reported.
        const std::size_t open = rest.find('<');
        if (open == std::string_view::npos) break;
        const std::size_t close = rest.find('>', open + 1);
        if (close == std::string_view::npos) break;
        const auto words = support::text::split_whitespace(rest.substr(open + 1, close - open - 1));
        if (words.empty() || words.front().starts_with('/')) break;
        // Only the first word is the name, so a tag with attributes is still closed by its bare
        // name.
        const std::string_view name = words.front();
        const std::string closing = fmt::format("</{}>", name);
        // Takes the first matching closing tag. A tag nested inside one of the same name therefore
        // ends the outer value early.
        const std::size_t end = rest.find(closing, close + 1);
        if (end == std::string_view::npos) break;
        tags.push_back(Tag{name, strip_escapes(trim_whitespace(rest.substr(close + 1, end - close - 1)))});
        rest = rest.substr(end + closing.size());
        if (rest.empty()) break;
    }
    return tags;
}

// Tags whose values are left out of the text of a system message. They are not consulted for
// commands, which have a form of their own.
constexpr std::array<std::string_view, 8> SKIPPED_SYSTEM_TAGS{
    "usage", "tool_uses", "bash-stderr", "tool-use-id", "output-file", "duration_ms", "total_tokens",
    "local-command-caveat",
};

// Makes the text shown for a system message. With any of the three command tags present, it is the
// command as typed; otherwise it is the values of the remaining tags, one per line. An empty
// result tells the caller to leave the message out.
std::string system_content_text(std::string_view text) {
    const std::vector<Tag> tags = read_tags(text);
    const bool is_command = std::any_of(tags.begin(), tags.end(), [](const Tag& tag) {
        return tag.name == "command-message" || tag.name == "command-name" || tag.name == "command-args";
    });
    if (is_command) {
        std::string_view name;
        std::optional<std::string_view> args;
        bool have_name = false;
        for (const Tag& tag : tags) {
            // The first tag of each kind counts; later ones with the same name are ignored.
            if (tag.name == "command-name" && !have_name) {
                name = tag.value;
                have_name = true;
            } else if (tag.name == "command-args" && !args) {
                args = support::text::trim_whitespace(tag.value);
            }
        }
        // A `command-name` of "/add-dir" with `command-args` of "src" gives "/add-dir src". Empty
        // arguments leave no trailing space.
        if (args && !args->empty()) return fmt::format("{} {}", name, *args);
        return std::string(name);
    }
    std::string out;
    for (const Tag& tag : tags) {
        if (tag.value.empty()) continue;
        if (std::find(SKIPPED_SYSTEM_TAGS.begin(), SKIPPED_SYSTEM_TAGS.end(), tag.name) != SKIPPED_SYSTEM_TAGS.end()) {
            continue;
        }
        if (!out.empty()) out += '\n';
        out += tag.value;
    }
    return out;
}

std::string pretty_input(const support::json::Value& input) {
    // A value that cannot be written gives an empty text, so one tool input does not cost the
    // caller all the other messages.
    try {
        return support::json::write(input, support::json::Layout::Pretty);
    } catch (...) {
        return std::string();
    }
}

}  // namespace

// Keeps the order of the entries. A user entry gives at most one message, an assistant entry one
// for each block of a known kind, and all other entries give none. What each case produces is
// repeated in `append_entry_messages` and `append_block_message`.
std::vector<ExtractedMessage> extract_messages(std::span<const SessionEntry> entries) {
    std::vector<ExtractedMessage> out;
    for (const SessionEntry& entry : entries) {
        if (const auto* user = entry.as<SessionEntry::User>()) {
            const UserMessage& message = user->message;
            // Comes before the test for system content, so a tool result whose text happens to
            // look like system tags is still shown as a result.
            if (message.is_tool_result) {
                out.push_back({user->base.timestamp, MessageType::ToolResult, message.content, {}});
            } else if (!is_system_content(message.content)) {
                out.push_back({user->base.timestamp, MessageType::User, message.content, message.images});
            } else {
                std::string content = system_content_text(message.content);
                // Nothing remains when there are only skipped, empty or unreadable tags; the
                // message is then left out.
                if (!content.empty()) {
                    out.push_back({user->base.timestamp, MessageType::System, std::move(content), {}});
                }
            }
            continue;
        }
        const auto* assistant = entry.as<SessionEntry::Assistant>();
        if (!assistant) continue;
        const std::string& timestamp = assistant->base.timestamp;
        for (const MessageContent& block : assistant->message.content) {
            if (const auto* text = block.as<MessageContent::Text>()) {
                out.push_back({timestamp, MessageType::Assistant, text->text, {}});
            } else if (const auto* thinking = block.as<MessageContent::Thinking>()) {
                out.push_back({timestamp, MessageType::Thinking, thinking->thinking, {}});
            } else if (const auto* tool = block.as<MessageContent::ToolUse>()) {
                out.push_back({timestamp, MessageType::ToolUse,
                               fmt::format("[{}] {} - {}", tool->name, tool->id, pretty_input(tool->input)), {}});
            } else if (const auto* result = block.as<MessageContent::ToolResult>()) {
                // A missing `is_error` counts as no error and gives the label "Result".
                const std::string_view label = result->is_error.value_or(false) ? "Error" : "Result";
                out.push_back({timestamp, MessageType::ToolResult,
                               fmt::format("[{}] {}: {}", label, result->tool_use_id, result->content), {}});
            }
        }
    }
    return out;
}

// ---- The conversation of one line, without its record ----

namespace {

// read_base's checks, nothing copied; gives the timestamp.
Expected<std::string_view> checked_base(std::span<const json::Field> f) {
    auto uuid = json::required<std::string_view>(f[0]);
    if (!uuid) return support::forward_error(uuid);
    auto timestamp = json::required<std::string_view>(f[1]);
    if (!timestamp) return support::forward_error(timestamp);
    // The optional texts are not used here, but a wrong kind among them still has to refuse the
    // line, because `read_base` would refuse it.
    for (std::size_t i = 2; i <= 6; ++i) {
        auto text = json::optional<std::string_view>(f[i]);
        if (!text) return support::forward_error(text);
    }
    auto sidechain = json::optional<bool>(f[7]);
    if (!sidechain) return support::forward_error(sidechain);
    auto slug = json::optional<std::string_view>(f[8]);
    if (!slug) return support::forward_error(slug);
    // The view points into the parsed line, so it has to be copied before the thread parses
    // another.
    return *timestamp;
}

// Adds up the lengths first, so the string is allocated once however many parts there are.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    std::string out;
    out.reserve(size);
    for (std::string_view part : parts) out += part;
    return out;
}

// One block of an assistant message, checked as read_block checks it, its message appended as
// extract_messages makes it. False for a block read_block refuses.
bool append_block_message(element value, std::string_view timestamp, std::vector<ExtractedMessage>& out) {
    auto obj = json::get<object>(value, "content");
    if (!obj) return false;
    auto tag = read_tag(*obj);
    if (!tag) return false;
    if (*tag == "text") {
        auto f = json::find_fields<1>(*obj, {"text"});
        if (!f) return false;
        auto text = json::required<std::string_view>((*f)[0]);
        if (!text) return false;
        out.push_back({std::string(timestamp), MessageType::Assistant, std::string(*text), {}});
        return true;
    }
    if (*tag == "thinking") {
        auto f = json::find_fields<2>(*obj, {"thinking", "signature"});
        if (!f) return false;
        auto thinking = json::required<std::string_view>((*f)[0]);
        // The negation tests for a failed read, not for a missing value: a block without a
        // signature passes.
        if (!thinking || !json::optional<std::string_view>((*f)[1])) return false;
        out.push_back({std::string(timestamp), MessageType::Thinking, std::string(*thinking), {}});
        return true;
    }
    if (*tag == "tool_use") {
        auto f = json::find_fields<3>(*obj, {"id", "name", "input"});
        if (!f) return false;
        auto id = json::required<std::string_view>((*f)[0]);
        if (!id) return false;
        auto name = json::required<std::string_view>((*f)[1]);
        if (!name) return false;
        auto input = json::required<element>((*f)[2]);
        if (!input) return false;
        // As pretty_input writes the value tree, written from the line itself.
        std::string content = joined({"[", *name, "] ", *id, " - "});
        // Appends to the text already begun, so no value tree and no second string is built for
        // what can be a large input.
        support::json::append_element(content, *input, support::json::Layout::Pretty);
        out.push_back({std::string(timestamp), MessageType::ToolUse, std::move(content), {}});
        return true;
    }
    if (*tag == "tool_result") {
        auto f = json::find_fields<3>(*obj, {"tool_use_id", "content", "is_error"});
        if (!f) return false;
        auto id = json::required<std::string_view>((*f)[0]);
        if (!id) return false;
        auto content = json::required<std::string_view>((*f)[1]);
        if (!content) return false;
        auto is_error = json::optional<bool>((*f)[2]);
        if (!is_error) return false;
        const std::string_view label = is_error->value_or(false) ? "Error" : "Result";
        out.push_back({std::string(timestamp), MessageType::ToolResult,
                       joined({"[", label, "] ", *id, ": ", *content}), {}});
        return true;
    }
    // An unknown kind is accepted without a message, just as `read_block` accepts it as `Unknown`;
    // returning false would discard the whole assistant message.
    return true;
}

// An assistant message, checked as read_assistant_message checks it; a refused message appends
// nothing.
void append_assistant_messages(element value, std::string_view timestamp, std::vector<ExtractedMessage>& out) {
    auto obj = json::get<object>(value, "message");
    if (!obj) return;
    auto f = json::find_fields<7>(*obj, {"model", "id", "role", "content", "stop_reason", "stop_sequence", "usage"});
    if (!f) return;
    // Model, id and role are not needed for the messages, but without them the record would be
    // refused, so the line has to be refused as well.
    for (std::size_t i = 0; i < 3; ++i) {
        if (!json::required<std::string_view>((*f)[i])) return;
    }
    auto blocks = json::required<array>((*f)[3]);
    if (!blocks) return;
    const std::size_t mark = out.size();
    // Messages are appended while the blocks are still being checked, so a later failure has to
    // take them back. With 5 messages in `out` before and 2 added, a bad third block cuts it back
    // to 5. What earlier lines added is not touched.
    const auto refuse = [&] { out.erase(out.begin() + static_cast<std::ptrdiff_t>(mark), out.end()); };
    for (element block : *blocks) {
        if (!append_block_message(block, timestamp, out)) return refuse();
    }
    if (!json::optional<std::string_view>((*f)[4]) || !json::optional<std::string_view>((*f)[5])) return refuse();
    const json::Field& usage = (*f)[6];
    // The counts are read only to see whether they are valid, and the result is thrown away.
    if (usage.value && !usage.value->is_null() && !read_usage(*usage.value)) return refuse();
}

// Makes from one parsed line what `extract_messages` would make from its record, without building
// the record. A line that would not become a record adds nothing to `out`.
void append_entry_messages(element root, std::vector<ExtractedMessage>& out) {
    auto obj = json::get<object>(root, "entry");
    if (!obj) return;
    auto tag = read_tag(*obj);
    // Every other kind of record gives no message, whether it reads or not.
    if (!tag || (*tag != "user" && *tag != "assistant")) return;
    auto f = json::find_fields<10>(*obj, {"message", "uuid", "timestamp", "sessionId", "cwd", "version", "gitBranch",
                                          "parentUuid", "isSidechain", "slug"});
    if (!f) return;
    auto message = json::required<element>((*f)[0]);
    if (!message) return;
    auto timestamp = checked_base(std::span<const json::Field>(f->data() + 1, 9));
    if (!timestamp) return;
    if (*tag == "assistant") return append_assistant_messages(*message, *timestamp, out);

    // The same three cases in the same order as in `extract_messages`, but the texts are moved,
    // since this message is not needed afterwards.
    UserMessage user = read_user_message(*message);
    if (user.is_tool_result) {
        out.push_back({std::string(*timestamp), MessageType::ToolResult, std::move(user.content), {}});
    } else if (!is_system_content(user.content)) {
        out.push_back({std::string(*timestamp), MessageType::User, std::move(user.content), std::move(user.images)});
    } else if (std::string content = system_content_text(user.content); !content.empty()) {
        out.push_back({std::string(*timestamp), MessageType::System, std::move(content), {}});
    }
}

}  // namespace

// A line that is not valid JSON adds nothing and is not reported.
void append_line_messages(std::string_view line, std::vector<ExtractedMessage>& out) {
    if (auto root = thread_parser().parse(line)) append_entry_messages(*root, out);
}

// For lines lying in a larger buffer: SIMDJSON_PADDING bytes after the line have to be readable,
// because the parser reads past its end.
void append_line_messages_padded(std::string_view line, std::vector<ExtractedMessage>& out) {
    if (auto root = thread_parser().parse_padded(line)) append_entry_messages(*root, out);
}

// ---- Titles ----------------------------------------------------------------------------------

namespace {

constexpr std::size_t TITLE_READ_SIZE = 1024 * 1024;

// Whether the '-' at `at` ends "\"custom" or "\"ai" and starts "-title\"", within [from, to).
bool title_key_at(const char* from, const char* to, const char* at) {
    // The distances to both ends are checked before the bytes are compared, so nothing outside the
    // range is read. A match can still lie inside quoted text; parsing the line settles that
    // later.
    if (to - at < 7 || std::memcmp(at, "-title\"", 7) != 0) return false;
    return (at - from >= 7 && std::memcmp(at - 7, "\"custom", 7) == 0) ||
           (at - from >= 3 && std::memcmp(at - 3, "\"ai", 3) == 0);
}

// The '-' of the next "\"custom-title\"" or "\"ai-title\"" in [from, to); nullptr when none.
// Both keys end in -title", whose '-', 't' and quote are looked for together: one pass over
// the bytes finds either.
#if defined(__x86_64__)
__attribute__((target("avx2"))) const char* find_title_key_avx2(const char* from, const char* to) {
    const __m256i dash = _mm256_set1_epi8('-');
    const __m256i t = _mm256_set1_epi8('t');
    const __m256i quote = _mm256_set1_epi8('"');
    const char* at = from;
    // The third load begins 6 bytes on and covers 32, so a step needs 38 bytes within the range.
    // The offsets 0, 1 and 6 are the places of '-', 't' and the quote in the shared ending.
    for (; to - at >= 32 + 6; at += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 6));
        auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(
            _mm256_and_si256(_mm256_cmpeq_epi8(a, dash), _mm256_cmpeq_epi8(b, t)), _mm256_cmpeq_epi8(c, quote))));
        // Bit k stands for the position at + k. Clearing the lowest set bit each time visits
        // candidates from left to right, so the first confirmed one is also the earliest.
        for (; mask != 0; mask &= mask - 1) {
            const char* candidate = at + std::countr_zero(mask);
            if (title_key_at(from, to, candidate)) return candidate;
        }
    }
    // Fewer than 38 bytes are left, too few for another step, so they are checked one at a time.
    for (; at < to; ++at)
        if (*at == '-' && title_key_at(from, to, at)) return at;
    return nullptr;
}
#endif

const char* find_title_key(const char* from, const char* to) {
#if defined(__x86_64__)
    // The processor is asked only once. The AVX2 variant must not run on one without it, where its
    // instructions would be illegal.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return find_title_key_avx2(from, to);
#endif
    for (const char* at = from; at < to; ++at) {
        // Jumps from one '-' to the next. When the key test fails, the loop's own step moves past
        // that '-'.
        at = static_cast<const char*>(std::memchr(at, '-', static_cast<std::size_t>(to - at)));
        if (at == nullptr) return nullptr;
        if (title_key_at(from, to, at)) return at;
    }
    return nullptr;
}

// Each title found replaces the one before it, so after a whole scan the last line of each kind
// counts. A line that merely mentions a title key parses as another kind, or not at all, and
// changes nothing.
void apply_title_line(std::string_view line, NativeTitles& titles) {
    auto entry = parse_session_entry_padded(line);
    if (!entry) return;
    if (const auto* custom = entry->as<SessionEntry::CustomTitle>()) {
        titles.custom_title = custom->customTitle;
    } else if (const auto* ai = entry->as<SessionEntry::AiTitle>()) {
        titles.ai_title = ai->aiTitle;
    }
}

// Scans whole lines in [data, data + size), followed by SIMDJSON_PADDING readable bytes. Returns
// false when a line that is not UTF-8 ended the scan.
bool scan_title_lines(const char* data, std::size_t size, NativeTitles& titles) {
    const char* limit = data + size;
    bool keep_going = true;
    // The whole run is checked in one go, which is enough for undamaged text. Only a failure leads
    // to the search line by line for where the damage begins.
    if (!simdjson::validate_utf8(data, size)) {
        // Lines before the first damaged one still count.
        const char* line = data;
        while (line < limit) {
            const char* nl = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(limit - line)));
            const char* next = nl ? nl + 1 : limit;
            if (!simdjson::validate_utf8(line, static_cast<std::size_t>(next - line))) {
                // The scan below ends before the damaged line, and the false result tells the
                // caller to look for no titles after it.
                limit = line;
                keep_going = false;
                break;
            }
            line = next;
        }
    }
    // `pos` stays at a line's start, so no key begins before it.
    const char* pos = data;
    while (pos < limit) {
        const char* hit = find_title_key(pos, limit);
        if (hit == nullptr) break;
        // The search back to the start of the line goes no further than `pos`. If no line feed
        // lies between, the line starts at `pos` itself.
        const void* before = ::memrchr(pos, '\n', static_cast<std::size_t>(hit - pos));
        const char* line_start = before ? static_cast<const char*>(before) + 1 : pos;
        const char* nl = static_cast<const char*>(std::memchr(hit, '\n', static_cast<std::size_t>(limit - hit)));
        const char* line_end = nl ? nl : limit;
        apply_title_line(std::string_view(line_start, static_cast<std::size_t>(line_end - line_start)), titles);
        // Continues after the whole line, so a line with several matching keys is parsed only
        // once.
        pos = nl ? nl + 1 : limit;
    }
    return keep_going;
}

}  // namespace

// Goes back to the start of the file first, whereas `scan_native_titles` begins wherever the
// descriptor now stands.
support::cache::Result<NativeTitles> native_titles_from(support::cache::File file) {
    if (::lseek(file.fd(), 0, SEEK_SET) < 0) return tl::unexpected(support::cache::Error::from_errno(errno));
    return scan_native_titles(std::move(file));
}

support::cache::Result<NativeTitles> scan_native_titles(support::cache::File stream) {
    // Moving by 0 from the current place changes nothing and only returns the offset. It also
    // fails for a stream that cannot be positioned, such as a pipe.
    const off_t at = ::lseek(stream.fd(), 0, SEEK_CUR);
    if (at < 0) return tl::unexpected(support::cache::Error::from_errno(errno));
    auto scan = scan_native_titles_at(stream, static_cast<std::uint64_t>(at), {}, nullptr);
    if (!scan) return tl::unexpected(std::move(scan.error()));
    return std::move(scan->titles);
}

support::cache::Result<TitleScan> scan_native_titles_at(const support::cache::File& file, std::uint64_t from,
                                                        TitleScanState start, support::cache::ContentHash* hash,
                                                        const RunVisitor& each_run) {
    TitleScan out;
    // Lets a scan go on from an earlier one: `start` is the state reached at offset `from`. State
    // and offset have to belong together, or title lines would be missed or read twice.
    out.committed = std::move(start);
    out.committed_end = from;
    // An earlier scan already ended at damaged text, so no title can change. Without a visitor
    // there is nobody else to read for, and the file is not touched.
    if (out.committed.stopped && !each_run) {
        out.titles = out.committed.titles;
        return out;
    }
    support::lines::LineReader reader(file.fd(), from, support::lines::MAX_LINE_BYTES, TITLE_READ_SIZE);
    // Copied before the reader starts feeding `*hash`, because `hashed` may have to begin again
    // from the value it had at `from`.
    const support::cache::ContentHash hash_from = hash ? *hash : support::cache::ContentHash{};
    // The committed bytes hashed, read again only when a runaway line was skipped unhashed: a
    // line that never ends costs its line-feed search alone.
    const auto hashed = [&]() -> support::cache::Result<void> {
        if (!hash || reader.skipped() == 0) return {};
        auto extended = support::cache::extend_prefix_snapshot(file, from, out.committed_end, hash_from);
        if (!extended) return tl::unexpected(std::move(extended.error()));
        *hash = extended->whole;
        return {};
    };
    if (hash) {
        // The bytes are hashed as the reader hands them over, so the usual case needs no second
        // pass through the file.
        reader.observe([hash](std::uint64_t offset, std::string_view bytes) {
            hash->feed(offset, std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                             bytes.size()));
        });
    }
    while (true) {
        std::string_view run;
        const auto step = reader.next_run(run);
        if (step == support::lines::LineReader::Step::Error) {
            return tl::unexpected(support::cache::Error::from_errno(reader.error().value()));
        }
        out.committed_end = reader.consumed();
        if (step == support::lines::LineReader::Step::End) break;
        if (!reader.terminated()) {
            // The unfinished last line counts for the titles now, not for the committed state.
            out.titles = out.committed.titles;
            if (!out.committed.stopped) scan_title_lines(run.data(), run.size(), out.titles);
            if (auto done = hashed(); !done) return tl::unexpected(std::move(done.error()));
            return out;
        }
        // The visitor is given runs of finished lines only, and still gets them after the title
        // search has stopped. That is why the loop goes on when there is one.
        if (each_run) each_run(run);
        // Once `stopped` is set, the first half of the condition keeps later runs from being
        // searched, so titles after the damaged line do not count.
        if (!out.committed.stopped && !scan_title_lines(run.data(), run.size(), out.committed.titles)) {
            out.committed.stopped = true;
            if (!each_run) break;
        }
    }
    out.titles = out.committed.titles;
    if (auto done = hashed(); !done) return tl::unexpected(std::move(done.error()));
    return out;
}

// ---- Sessions index --------------------------------------------------------------------------

namespace {

// Every problem names its place in the text: a value of the wrong kind where it is, a missing
// key at the end of its object, a repeated key at its second value.
struct IndexText {
    std::string_view text;

    // Always gives an error: the message followed by the place that `path` leads to in the text.
    // That place is looked up only when there is a problem, so a good index costs nothing extra.
    template <class T>
    Expected<T> at(std::string message, std::initializer_list<json::PathStep> path,
                   json::Where where = json::Where::First) const {
        return fail(std::move(message) + json::at_position(text, json::locate(text, path, where)));
    }
};

// `read_index_entry` takes the fields by their position in this list, and its table of members
// follows the same order. A key inserted in the middle shifts both.
constexpr std::array<std::string_view, 11> INDEX_ENTRY_KEYS{"sessionId", "fullPath",  "fileMtime",   "firstPrompt",
                                                            "summary",   "messageCount", "created", "modified",
                                                            "gitBranch", "projectPath", "isSidechain"};

Expected<SessionIndexEntry> read_index_entry(element value, const IndexText& where, std::size_t index) {
    using json::element_at;
    using json::member;
    if (value.type() != element_type::OBJECT) {
        return where.at<SessionIndexEntry>("invalid type: " + json::describe(value) + ", expected struct SessionIndexEntry",
                                           {member("entries"), element_at(index)});
    }
    const auto object = value.get_object().value_unsafe();
    auto f = json::find_fields(object, INDEX_ENTRY_KEYS);
    if (!f) {
        // The message of the failed lookup has no place in the text, so the repeated key is
        // searched for again; the 2 selects its second occurrence.
        const auto repeated = json::first_repeated(object, INDEX_ENTRY_KEYS);
        return where.at<SessionIndexEntry>(
            std::move(f.error()), {member("entries"), element_at(index), member(repeated.value_or(""), 2)});
    }
    // A problem with one field: at its value, or at the end of the entry when it is missing.
    const auto field_failure = [&](std::string message, const json::Field& field) {
        if (!field.value) {
            return where.at<SessionIndexEntry>(std::move(message), {member("entries"), element_at(index)},
                                               json::Where::Last);
        }
        return where.at<SessionIndexEntry>(std::move(message),
                                           {member("entries"), element_at(index), member(field.key)});
    };
    SessionIndexEntry entry;
    // Slot i belongs to key i. It is null where the member is not a plain string, and the table
    // ends at slot 8, so keys 1 and 9, both paths, have to be handled before it is used.
    std::string* texts[] = {&entry.sessionId, nullptr, nullptr, &entry.firstPrompt, nullptr, nullptr,
                            &entry.created,   &entry.modified, &entry.gitBranch};
    // Only the keys with required texts. They are checked before the numbers and the flag, so when
    // several fields are bad a text is reported first.
    for (std::size_t i : {0, 1, 3, 6, 7, 8, 9}) {
        auto text = required_text((*f)[i]);
        if (!text) return field_failure(std::move(text.error()), (*f)[i]);
        if (i == 1) {
            entry.fullPath = std::move(*text);
        } else if (i == 9) {
            entry.projectPath = std::move(*text);
        } else {
            *texts[i] = std::move(*text);
        }
    }
    auto mtime = json::required<std::uint64_t>((*f)[2]);
    if (!mtime) return field_failure(std::move(mtime.error()), (*f)[2]);
    entry.fileMtime = *mtime;
    // The one field of an entry that may be missing; the others are required.
    auto summary = optional_text((*f)[4]);
    if (!summary) return field_failure(std::move(summary.error()), (*f)[4]);
    entry.summary = std::move(*summary);
    auto count = json::required<std::uint32_t>((*f)[5]);
    if (!count) return field_failure(std::move(count.error()), (*f)[5]);
    entry.messageCount = *count;
    auto sidechain = json::required<bool>((*f)[10]);
    if (!sidechain) return field_failure(std::move(sidechain.error()), (*f)[10]);
    entry.isSidechain = *sidechain;
    return entry;
}

// Stricter than reading a transcript: a single bad entry fails the whole index, and the error says
// where it is.
Expected<SessionsIndex> read_index(element root, const IndexText& where) {
    using json::member;
    if (root.type() != element_type::OBJECT) {
        return where.at<SessionsIndex>("invalid type: " + json::describe(root) + ", expected struct SessionsIndex", {});
    }
    static constexpr std::array<std::string_view, 2> KEYS{"version", "entries"};
    const auto object = root.get_object().value_unsafe();
    auto f = json::find_fields(object, KEYS);
    if (!f) {
        const auto repeated = json::first_repeated(object, KEYS);
        return where.at<SessionsIndex>(std::move(f.error()), {member(repeated.value_or(""), 2)});
    }
    const auto field_failure = [&](std::string message, const json::Field& field) {
        // A missing key has no place of its own, so the end of the top-level object is given
        // instead.
        if (!field.value) return where.at<SessionsIndex>(std::move(message), {}, json::Where::Last);
        return where.at<SessionsIndex>(std::move(message), {member(field.key)});
    };
    auto version = json::required<std::uint32_t>((*f)[0]);
    if (!version) return field_failure(std::move(version.error()), (*f)[0]);
    auto entries = json::required<array>((*f)[1]);
    if (!entries) return field_failure(std::move(entries.error()), (*f)[1]);
    SessionsIndex index;
    index.version = *version;
    std::size_t position = 0;
    for (element item : *entries) {
        // The running number is what lets an error point to the right item of `entries`; the first
        // one is 0.
        auto entry = read_index_entry(item, where, position++);
        // Passed on unchanged, since the entry's reader has already added the position.
        if (!entry) return support::forward_error(entry);
        index.entries.push_back(std::move(*entry));
    }
    return index;
}

}  // namespace

tl::expected<SessionsIndex, std::string> parse_sessions_index(const std::filesystem::path& path) {
    auto file = support::cache::open_regular(path);
    if (!file) return fail(fmt::format("Failed to open sessions-index.json: {}", file.error().message));

    const auto too_large = [] {
        return fail(fmt::format("Failed to parse sessions-index.json: larger than {} bytes", support::cache::WHOLE_FILE_LIMIT));
    };
    struct stat status {};
    // Turns away a file that is too large before reading any of it. A failed fstat is no error
    // here, because the loop below checks the size again as it reads, which also covers a file
    // that is still growing.
    if (::fstat(file->fd(), &status) == 0 && static_cast<std::uint64_t>(status.st_size) > support::cache::WHOLE_FILE_LIMIT) {
        return too_large();
    }
    std::string text;
    std::size_t have = 0;
    text.resize(64 * 1024);
    while (true) {
        if (have > support::cache::WHOLE_FILE_LIMIT) return too_large();
        // Keeps at least 8192 bytes free for each read by doubling the buffer, which starts at 64
        // KiB.
        if (text.size() - have < 8192) text.resize(text.size() * 2);
        const ssize_t got = ::read(file->fd(), text.data() + have, text.size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("Failed to parse sessions-index.json: {}", os_text(errno)));
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    text.resize(have);
    auto root = thread_parser().parse(text);
    if (!root) {
        // The parser's message says what is wrong but not where, so the text is gone through once
        // more to find the offset.
        return fail(fmt::format("Failed to parse sessions-index.json: {}{}", root.error(),
                                json::at_position(text, json::problem_offset(text))));
    }
    auto index = read_index(*root, IndexText{text});
    if (!index) return fail(fmt::format("Failed to parse sessions-index.json: {}", index.error()));
    return std::move(*index);
}

}  // namespace orvane::claude::parser
