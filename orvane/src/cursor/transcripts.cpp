/*
 * Finds Cursor transcripts on disk and turns their JSON lines into a running session summary. The
 * listing yields refs; a read opens one file, takes its times from the open descriptor and applies
 * complete lines one at a time to the summary, which a later read can continue from the returned
 * offset. A line goes through simdjson first and through nlohmann's reader when simdjson refuses
 * it, so the two appliers have to make the same changes to the summary. The parser, the text
 * buffer and the writer's member list are kept per thread, so views into them last only until the
 * next line is parsed or the buffer is refilled.
 */
#include "cursor/transcripts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include <simdjson.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "support/cache.hpp"
#include "support/lines.hpp"
#include "support/partial_answer.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::cursor {

namespace fs = std::filesystem;
using session::MessageType;
using session::source::SessionDetectorError;

namespace {

// Names become session ids and project keys held as text, so a name that is not valid UTF-8 gives
// nullopt and the caller passes over that entry.
std::optional<std::string> utf8_name(const fs::path& path) {
    auto name = path.filename().string();
    if (!support::text::is_valid_utf8(name)) return std::nullopt;
    return name;
}

// The error_code form makes a failed status lookup read as "not a directory" instead of throwing
// out of the listing. Links are followed.
bool is_dir(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_directory(ec);
}

bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}


// None for a time the time type cannot hold.
std::optional<std::int64_t> millis_of(const struct statx_timestamp& t) {
    const auto time = support::time::from_unix_time(t.tv_sec, t.tv_nsec);
    if (!time) return std::nullopt;
    return support::time::to_unix_millis(*time);
}

// A time that cannot be represented gives an empty string, the same value the reader stores when
// the file reports no modification time.
std::string rfc3339_millis(std::int64_t ms) {
    // Whole milliseconds, so the fraction shows three digits or none.
    const auto t = support::time::from_unix_millis(ms);
    return t ? support::time::format_rfc3339(*t) : std::string();
}

SessionDetectorError io_error(int err) {
    return SessionDetectorError::directory_read(std::error_code(err, std::generic_category()));
}

// Bytes of the first `max` characters of UTF-8 text.
std::size_t cut_length(std::string_view text, std::size_t max) {
    // Text has at most as many characters as bytes, so short text needs no scan. Past this point
    // the text is longer than `max` bytes, which keeps the ASCII loop's index `max` inside it.
    if (text.size() <= max) return text.size();
    // Plain ASCII up to the cut, as most text is: one byte per character.
    std::size_t ascii = 0;
    while (ascii <= max && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    // The byte at `max` was ASCII too, so a character starts there and the cut falls between
    // characters.
    if (ascii > max) return max;
    std::size_t chars = ascii;
    for (std::size_t i = ascii; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. With max 2 and
        // "aéb" (4 bytes), 'a' is counted by the ASCII loop, the first byte of 'é' makes 2, its
        // second byte is passed over, and 'b' at index 3 finds the count full: 3 bytes are kept.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == max) return i;
        ++chars;
    }
    return text.size();
}

// Returns a view into `text`, so the buffer behind it must stay unchanged while the result is in
// use.
std::string_view extract_user_query_view(std::string_view text) {
    constexpr std::string_view open = "<user_query>";
    constexpr std::string_view close = "</user_query>";
    constexpr std::string_view stamp = "</timestamp>";
    std::string_view kept = text;
    // The query tag takes precedence over the timestamp. If the closing tag is missing, everything
    // after the opening one is kept.
    if (const auto at = text.find(open); at != std::string_view::npos) {
        kept = text.substr(at + open.size());
        if (const auto end = kept.find(close); end != std::string_view::npos) kept = kept.substr(0, end);
    } else if (const auto at2 = text.find(stamp); at2 != std::string_view::npos) {
        kept = text.substr(at2 + stamp.size());
    }
    return support::text::trim_whitespace(kept);
}

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// A message read with truncation keeps 200 characters, which lie within the first 800 bytes: text
// past this many bytes cannot change it, so it is neither copied nor written out.
constexpr std::size_t TRUNCATED_BYTES = 4 * MONITOR_MESSAGE_CHARS + 4;

// Lines up to this size are parsed by the thread's own parser, which keeps its buffers; a longer
// one gets a parser of its own, so one huge record does not keep its memory for the process.
constexpr std::size_t KEPT_PARSER_BYTES = 1024 * 1024;

// What nlohmann's reader does with a repeated key: the last value counts.
std::optional<element> member(object o, std::string_view key) {
    // The walk goes on after a match so that the last duplicate wins; simdjson's own key lookup
    // would give the first one.
    std::optional<element> found;
    for (const auto field : o) {
        if (field.key == key) found = field.value;
    }
    return found;
}

// A value of another type is treated like a missing key. The view points into the parser's buffers
// and ends with that parser's next parse.
std::optional<std::string_view> string_member(object o, std::string_view key) {
    const auto value = member(o, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get_string().value_unsafe();
}

// Nullopt stands for a missing or wrongly typed "message" or "content", where content_blocks gives
// an empty array.
std::optional<simdjson::dom::array> content_of(object line) {
    const auto message = member(line, "message");
    if (!message || !message->is_object()) return std::nullopt;
    const auto content = member(message->get_object().value_unsafe(), "content");
    if (!content || !content->is_array()) return std::nullopt;
    return content->get_array().value_unsafe();
}

// collect_text_blocks over a parsed line; stops once `out` holds `limit` bytes.
void append_text_blocks(const std::optional<simdjson::dom::array>& blocks, std::string& out, std::size_t limit) {
    if (!blocks) return;
    bool first = true;
    for (const auto block : *blocks) {
        if (!block.is_object()) continue;
        const auto o = block.get_object().value_unsafe();
        const auto type = string_member(o, "type");
        if (!type || *type != "text") continue;
        const auto text = string_member(o, "text");
        if (!text) continue;
        // A flag decides on the separator, not whether `out` is empty: the blocks "" and "a" have
        // to give "\na", as collect_text_blocks does.
        if (!first) out += '\n';
        first = false;
        // The std::min keeps the unsigned subtraction from wrapping. The cut counts bytes and may
        // split a character, but with a limit of 804 the first 200 characters end by byte 800, so
        // cut_length drops the split one.
        out.append(text->substr(0, limit - std::min(limit, out.size())));
        if (out.size() >= limit) return;
    }
}

// JSON text exactly as nlohmann writes a value compactly: object keys in byte order (a repeated
// key once, with its last value), strings escaped the same way, numbers in the same form. Writing
// stops, leaving a prefix of that text, once `out` holds `limit` bytes; false then.
class CompactWriter {
public:
    // Clearing the thread's shared list means a second writer must not be created on the same
    // thread while one is still writing.
    CompactWriter(std::string& out, std::size_t limit) : out_(out), limit_(limit) { members_.clear(); }

    bool write(element value) {
        switch (value.type()) {
            case element_type::ARRAY: {
                out_ += '[';
                bool first = true;
                const simdjson::dom::array items = value.get_array().value_unsafe();
                for (const auto item : items) {
                    if (!first) out_ += ',';
                    first = false;
                    // Leaving without the closing bracket is intended: what has been written so
                    // far is the wanted prefix, and the false result ends the enclosing calls as
                    // well.
                    if (!write(item)) return false;
                }
                out_ += ']';
                break;
            }
            case element_type::OBJECT:
                if (!write_object(value.get_object().value_unsafe())) return false;
                break;
            case element_type::STRING:
                if (!write_string(value.get_string().value_unsafe())) return false;
                break;
            case element_type::INT64:
                append_number(value.get_int64().value_unsafe());
                break;
            case element_type::UINT64:
                append_number(value.get_uint64().value_unsafe());
                break;
            case element_type::DOUBLE:
                // Rare in tool inputs; nlohmann's own shortest form with its ".0" and exponent rules.
                out_ += nlohmann::json(value.get_double().value_unsafe()).dump();
                break;
            case element_type::BOOL:
                out_ += value.get_bool().value_unsafe() ? "true" : "false";
                break;
            case element_type::NULL_VALUE:
                out_ += "null";
                break;
        }
        // Punctuation, numbers and escapes are appended whole, so `out_` can end a few bytes past
        // the limit. False may also be returned for a value that was written completely but filled
        // the limit.
        return out_.size() < limit_;
    }

private:
    template <class Number>
    void append_number(Number n) {
        // The longest 64-bit number takes 20 characters, sign included, so the conversion always
        // fits and its error code is not looked at.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        out_.append(digits, static_cast<std::size_t>(end - digits));
    }

    bool write_object(object o) {
        // The members of every open object share one list, each object its own stretch of it.
        const std::size_t base = members_.size();
        std::size_t order = 0;
        for (const auto field : o) members_.push_back({field.key, field.value, order++});
        const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
        // std::sort is not stable, so the position in the document breaks ties and puts the last
        // duplicate at the end of its run. For {"b":1,"a":2,"b":3} the order is a, b:1, b:3; the
        // loop below passes over b:1 and writes {"a":2,"b":3}.
        std::sort(first, members_.end(), [](const Member& a, const Member& b) {
            return a.key != b.key ? a.key < b.key : a.order < b.order;
        });
        out_ += '{';
        bool ok = true;
        bool written = false;
        // Indexes are used because writing a nested object appends to the same list and may move
        // its storage, which would invalidate iterators.
        for (std::size_t i = base; i < members_.size() && ok; ++i) {
            // Of a repeated key only the last member counts.
            if (i + 1 < members_.size() && members_[i + 1].key == members_[i].key) continue;
            if (written) out_ += ',';
            written = true;
            // This has to be a copy: a reference into the list could dangle once the nested write
            // makes it grow.
            const Member m = members_[i];
            // The comma expression puts the colon into the && chain, so it is written only if the
            // key did not reach the limit.
            ok = write_string(m.key) && (out_ += ':', true) && write(m.value);
        }
        // Runs on failure as well, so the enclosing object finds the list ending at its own last
        // member again. Its loop bound and its look at the next key depend on that.
        members_.resize(base);
        if (!ok) return false;
        out_ += '}';
        return true;
    }

    bool write_string(std::string_view s) {
        static constexpr char HEX[] = "0123456789abcdef";
        out_ += '"';
        // `run` is where the pending stretch without escapes begins. Such stretches are copied in
        // one piece when a character needing an escape, or the end, is reached; non-ASCII bytes go
        // out unchanged.
        std::size_t run = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            if (!append_capped(s.substr(run, i - run))) return false;
            run = i + 1;
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default: {
                    const char escaped[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
                    out_.append(escaped, sizeof escaped);
                }
            }
            if (out_.size() >= limit_) return false;
        }
        if (!append_capped(s.substr(run))) return false;
        out_ += '"';
        return true;
    }

    // Appends as much of the text as the limit leaves room for; false once it is reached.
    bool append_capped(std::string_view text) {
        out_.append(text.substr(0, limit_ - std::min(limit_, out_.size())));
        return out_.size() < limit_;
    }

    // Key and value refer to the parsed document, so the list is meaningful only while the parser
    // still holds that line.
    struct Member {
        std::string_view key;
        element value;
        std::size_t order;
    };

    // The caller's buffer is appended to, not cleared, so text already in it counts towards the
    // limit.
    std::string& out_;
    std::size_t limit_;
    // Kept by the thread, so writing allocates nothing once it has grown.
    static thread_local std::vector<Member> members_;
};

thread_local std::vector<CompactWriter::Member> CompactWriter::members_;

// Stamps the message with the summary's modified_at, so that field has to be set before lines are
// applied. Takes a view, so the text can come straight from the scratch buffer.
void push_message(CursorTranscriptSummary& summary, const char* role, MessageType kind, std::string_view text,
                  bool truncate) {
    if (truncate) text = text.substr(0, cut_length(text, MONITOR_MESSAGE_CHARS));
    summary.messages.push(summary.modified_at, role, kind, text);
}

// A parsed line; true when it was a record (a turn's end or a message of any role).
bool apply_parsed(CursorTranscriptSummary& summary, bool is_subagent, bool truncate, element root,
                  std::string& scratch) {
    if (!root.is_object()) return false;
    const auto line = root.get_object().value_unsafe();
    // Checked before the role, so a line that has both counts as the end of a turn.
    if (const auto type = string_member(line, "type"); type && *type == "turn_ended") {
        summary.turn_ended = true;
        return true;
    }
    const auto role = string_member(line, "role");
    if (!role) return false;
    // A message of any role reopens the turn, so the flag follows the last record read.
    summary.turn_ended = false;
    const auto blocks = content_of(line);
    const std::size_t limit = truncate ? TRUNCATED_BYTES : std::numeric_limits<std::size_t>::max();
    if (*role == "assistant") {
        scratch.clear();
        // The text blocks of one line become a single message, pushed ahead of the line's tool
        // calls wherever the blocks stood among them.
        append_text_blocks(blocks, scratch, limit);
        if (!scratch.empty()) push_message(summary, "assistant", MessageType::Assistant, scratch, truncate);
        if (!blocks) return true;
        for (const auto block : *blocks) {
            if (!block.is_object()) continue;
            const auto o = block.get_object().value_unsafe();
            const auto type = string_member(o, "type");
            if (!type || *type != "tool_use") continue;
            const auto name = string_member(o, "name").value_or("tool");
            const auto input = member(o, "input");
            // The role is set once. Whichever comes first, a Task call here or a user message that
            // names a known role, decides it for the rest of the transcript.
            if (is_subagent && name == "Task" && !summary.agent_role && input && input->is_object()) {
                if (const auto kind = string_member(input->get_object().value_unsafe(), "subagent_type"))
                    summary.agent_role = std::string(*kind);
            }
            if (!summary.messages.keeps_text(MessageType::ToolUse)) {
                // Counted only: its text would be thrown away unread.
                push_message(summary, "assistant", MessageType::ToolUse, {}, truncate);
                continue;
            }
            // Name and input share the buffer, so the limit covers both together. The exact cut by
            // characters is left to push_message.
            scratch.assign(name);
            scratch += ' ';
            if (input) {
                // The result can be ignored: false means the limit was reached, and what lies
                // beyond it would be cut anyway.
                CompactWriter(scratch, limit).write(*input);
            } else {
                scratch += "null";
            }
            push_message(summary, "assistant", MessageType::ToolUse, scratch, truncate);
        }
    } else if (*role == "user") {
        scratch.clear();
        // Read without a limit even when truncating, because the tags may lie beyond the first 804
        // bytes and the role is inferred from the whole query.
        append_text_blocks(blocks, scratch, std::numeric_limits<std::size_t>::max());
        const auto text = extract_user_query_view(scratch);
        // A query with no text adds no message, yet the line still counts as a record and has
        // already reopened the turn.
        if (text.empty()) return true;
        if (is_subagent && !summary.agent_role) summary.agent_role = infer_subagent_role(text);
        push_message(summary, "user", MessageType::User, text, truncate);
    }
    return true;
}

// The line through nlohmann's reader: slower, and the definition the parsed form follows. Used for
// the lines simdjson refuses (a byte order mark, integers beyond 64 bits, deep nesting), which
// nlohmann may still take.
bool apply_plain(CursorTranscriptSummary& summary, bool is_subagent, bool truncate, std::string_view trimmed) {
    // With exceptions turned off, malformed text gives a discarded value, which is reported as
    // "not a record".
    const auto json = nlohmann::json::parse(trimmed, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return false;
    // The tests and their order mirror apply_parsed. A change to one has to be made in the other,
    // or a line's meaning would depend on which parser accepted it.
    if (const auto type = json.find("type"); type != json.end() && type->is_string() && *type == "turn_ended") {
        summary.turn_ended = true;
        return true;
    }
    const auto role = json.find("role");
    if (role == json.end() || !role->is_string()) return false;
    summary.turn_ended = false;
    const auto& blocks = content_blocks(json);
    const auto& role_text = role->get_ref<const std::string&>();
    if (role_text == "assistant") {
        auto text = collect_text_blocks(blocks);
        if (!text.empty()) push_monitor_message(summary, "assistant", MessageType::Assistant, std::move(text), truncate);
        for (const auto& block : blocks) {
            if (!block.is_object()) continue;
            const auto type = block.find("type");
            if (type == block.end() || !type->is_string() || *type != "tool_use") continue;
            const auto name_it = block.find("name");
            const std::string name = name_it != block.end() && name_it->is_string() ? name_it->get<std::string>() : "tool";
            const auto input_it = block.find("input");
            // A missing input becomes null and is written as "null", as the other path does.
            const nlohmann::json input = input_it != block.end() ? *input_it : nlohmann::json(nullptr);
            if (is_subagent && name == "Task" && !summary.agent_role && input.is_object()) {
                const auto kind = input.find("subagent_type");
                if (kind != input.end() && kind->is_string()) summary.agent_role = kind->get<std::string>();
            }
            std::string written;
            // dump throws on text it cannot encode as UTF-8. The call is then still recorded, with
            // its name and a trailing space.
            try {
                written = input.dump();
            } catch (const nlohmann::json::exception&) {
                written.clear();
            }
            push_monitor_message(summary, "assistant", MessageType::ToolUse, name + " " + written, truncate);
        }
    } else if (role_text == "user") {
        auto text = extract_user_query(collect_text_blocks(blocks));
        if (text.empty()) return true;
        if (is_subagent && !summary.agent_role) summary.agent_role = infer_subagent_role(text);
        push_monitor_message(summary, "user", MessageType::User, std::move(text), truncate);
    }
    return true;
}

// One line without its line feed; `padded` when SIMDJSON_PADDING readable bytes follow it.
bool apply_line(CursorTranscriptSummary& summary, bool is_subagent, bool truncate, std::string_view line,
                bool padded) {
    // Blank lines end here and do not count as records.
    const auto trimmed = support::text::trim_whitespace(line);
    if (trimmed.empty()) return false;
    thread_local simdjson::dom::parser kept;
    thread_local std::string scratch;
    // Declared out here so that a parser made for a long line outlives `root`, which points into
    // that parser's memory while the line is applied.
    std::optional<simdjson::dom::parser> own;
    auto& parser = trimmed.size() <= KEPT_PARSER_BYTES ? kept : own.emplace();
    element root;
    // simdjson checks the UTF-8 of what it parses; what trimming removed is white space.
    if (!parser.parse(trimmed.data(), trimmed.size(), !padded).get(root)) {
        return apply_parsed(summary, is_subagent, truncate, root, scratch);
    }
    // Reached only when simdjson refused the line, perhaps for its encoding, so the bytes are
    // checked before the fallback sees them.
    if (!support::text::is_valid_utf8(line)) return false;
    return apply_plain(summary, is_subagent, truncate, trimmed);
}

}  // namespace

// Tests the shape alone: the other 32 bytes may be anything, hex digits or not. The length comes
// first so that the indexes stay in range.
bool is_uuid_shaped(std::string_view name) {
    return name.size() == 36 && name[8] == '-' && name[13] == '-' && name[18] == '-' && name[23] == '-';
}

namespace {

// Calls `each` with every entry of a folder of Cursor's sessions. A folder that is there but
// cannot be listed, or whose listing breaks off part-way, is said: the sessions it holds are
// missing from the answer.
template <class Each>
void each_entry(const fs::path& folder, Each each) {
    support::partial_answer::each_listed(folder, "the Cursor sessions it holds are missing from this answer", each);
}

}  // namespace

std::vector<TranscriptRef> collect_transcript_refs(const fs::path& projects_dir) {
    std::vector<TranscriptRef> refs;
    each_entry(projects_dir, [&](const fs::directory_entry& project) {
        if (!is_dir(project)) return;
        const auto key = utf8_name(project.path());
        if (!key) return;
        each_entry(project.path() / "agent-transcripts", [&](const fs::directory_entry& session) {
            if (!is_dir(session)) return;
            const auto id = utf8_name(session.path());
            if (!id || !is_uuid_shaped(*id)) return;
            // A session's own transcript bears the name of its folder; other files directly in
            // that folder are not listed.
            const auto own = session.path() / (*id + ".jsonl");
            if (is_regular(own)) refs.push_back({own, *id, *key, std::nullopt, false});
            // Looked up whether or not the session's own file exists, so sub-agents are still
            // listed when it is missing. Their entries are chosen by name alone, and the enclosing
            // folder's id becomes the parent id.
            each_entry(session.path() / "subagents", [&](const fs::directory_entry& sub) {
                const auto& path = sub.path();
                if (path.extension() != ".jsonl") return;
                const auto stem = path.stem().string();
                if (!support::text::is_valid_utf8(stem) || !is_uuid_shaped(stem)) return;
                refs.push_back({path, stem, *key, *id, true});
            });
        });
    });
    return refs;
}

fs::path decode_cursor_project_key(std::string_view key) {
    if (key.empty()) return "/";
    // Empty pieces are kept, so double dashes survive rejoining. An empty piece on its own
    // resolves to the current folder: "-srv" gives "" and "srv", which leads from / to /srv if
    // there is no /-srv.
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (true) {
        const auto dash = key.find('-', from);
        parts.push_back(key.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from));
        if (dash == std::string_view::npos) break;
        from = dash + 1;
    }
    auto join = [&](std::size_t a, std::size_t b) {
        std::string out;
        for (std::size_t i = a; i < b; ++i) {
            if (i > a) out += '-';
            out += parts[i];
        }
        return out;
    };
    fs::path current = "/";
    std::size_t next = 0;
    while (next < parts.size()) {
        bool found = false;
        // Tries the longest run first and does not go back on a match. With /srv/my-app on disk,
        // "srv-my-app" tries /srv-my-app, /srv-my and /srv, takes the last, then matches "my-app"
        // as one name; it would win over an existing /srv/my/app.
        for (std::size_t end = parts.size(); end > next; --end) {
            auto candidate = current / join(next, end);
            std::error_code ec;
            if (fs::exists(candidate, ec)) {
                current = std::move(candidate);
                next = end;
                found = true;
                break;
            }
        }
        // Nothing further exists on disk, so the remaining pieces stay one name with their dashes.
        // A deleted project thus still gets a path below the deepest folder found.
        if (!found) return current / join(next, parts.size());
    }
    return current;
}

tl::expected<TranscriptRead, SessionDetectorError> parse_transcript_range(const fs::path& path, const TranscriptRef& ref,
                                                                          bool truncate, std::uint64_t start,
                                                                          std::optional<CursorTranscriptSummary> previous) {
    // Without a hash the result's `hashed` stays false.
    return read_transcript_range(path, ref, truncate, start, std::move(previous), nullptr,
                                 CursorMessages::Keep::Every);
}

tl::expected<TranscriptRead, SessionDetectorError> read_transcript_range(const fs::path& path, const TranscriptRef& ref,
                                                                         bool truncate, std::uint64_t start,
                                                                         std::optional<CursorTranscriptSummary> previous,
                                                                         support::cache::ContentHash* hash,
                                                                         CursorMessages::Keep keep) {
    // The one opener: without blocking, so a named pipe in a transcript's place cannot hang the
    // pass, and a terminal there never becomes ours.
    auto opened = support::cache::open_regular_following(path);
    if (!opened) return tl::make_unexpected(SessionDetectorError::directory_read(opened.error()));
    const support::cache::File& file = *opened;
    struct statx st {};
    // Asks the open descriptor, not the path, so the times belong to the file being read even if
    // the path is replaced meanwhile. They are taken before reading, so lines appended later may
    // be newer than modified_at.
    if (::statx(file.fd(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return tl::make_unexpected(io_error(errno));
    std::optional<std::int64_t> modified_ms;
    // The mask says which fields the file system filled in; a time whose bit is missing is left
    // unset.
    if (st.stx_mask & STATX_MTIME) modified_ms = millis_of(st.stx_mtime);
    std::optional<std::int64_t> created_ms;
    // A birth time of exactly zero is treated as not recorded, so the start time falls back to the
    // modification time.
    if ((st.stx_mask & STATX_BTIME) && (st.stx_btime.tv_sec != 0 || st.stx_btime.tv_nsec != 0))
        created_ms = millis_of(st.stx_btime);

    const bool fresh = !previous.has_value();
    TranscriptRead result;
    if (previous) {
        // A continued summary keeps its ids, start time, role and way of keeping messages; `ref`
        // and `keep` do not change them.
        result.summary = std::move(*previous);
    } else {
        auto& s = result.summary;
        s.messages = CursorMessages(keep);
        s.started_at_ms = created_ms ? created_ms : modified_ms;
        s.session_id = ref.session_id;
        s.parent_session_id = ref.parent_session_id;
        s.is_subagent = ref.is_subagent;
        s.root_session_id = ref.is_subagent && ref.parent_session_id ? *ref.parent_session_id : ref.session_id;
        // Provisional: a record sets the flag itself, and a new read that meets none resets it at
        // the end.
        s.turn_ended = true;
    }
    auto& summary = result.summary;
    // Set before the loop because messages copy it as their time.
    summary.modified_at = modified_ms ? rfc3339_millis(*modified_ms) : std::string();

    bool seen_record = false;
    // `start` should be the beginning of a line, such as the offset an earlier read returned.
    support::lines::LineReader lines(file.fd(), start);
    std::string_view line;
    while (true) {
        const auto step = lines.next(line);
        // An error discards what was built so far, including the `previous` that was moved in, so
        // a caller that wants to retry needs its own copy.
        if (step == support::lines::LineReader::Step::Error) return tl::make_unexpected(io_error(lines.error().value()));
        // A last line without its line feed is still being written: it is read once complete.
        if (step == support::lines::LineReader::Step::End || !lines.terminated()) break;
        // Raw bytes are hashed before the line is judged, so blank and rejected lines count too.
        // After a 10-byte line with consumed() at 111, the feed starts at 111 - 10 - 1 = 100 and
        // covers 11 bytes.
        if (hash) {
            // The line and its line feed, which follows it in the reader's buffer.
            hash->feed(lines.consumed() - line.size() - 1,
                       {reinterpret_cast<const unsigned char*>(line.data()), line.size() + 1});
        }
        // The last argument states that readable padding follows the line in the reader's buffer,
        // which lets simdjson parse in place.
        if (apply_line(summary, ref.is_subagent, truncate, line, true)) seen_record = true;
    }
    summary.no_messages = summary.messages.empty();
    // A new transcript without a single record is not a finished turn. A continued one keeps the
    // state its earlier lines left.
    if (summary.messages.empty() && !seen_record && fresh) summary.turn_ended = false;
    // Passing this back as `start`, with the summary as `previous`, continues the read after the
    // last complete line.
    result.offset = lines.consumed();
    // Skipped lines were never seen, so the hash misses their bytes.
    result.hashed = hash != nullptr && lines.skipped() == 0;
    return result;
}

bool read_transcript_line(CursorTranscriptSummary& summary, bool is_subagent, bool truncate, std::string_view line) {
    // The caller's text may end where its memory ends, so no padding is claimed and simdjson makes
    // its own padded copy.
    return apply_line(summary, is_subagent, truncate, line, false);
}

bool read_transcript_line_plain(CursorTranscriptSummary& summary, bool is_subagent, bool truncate,
                                std::string_view line) {
    if (!support::text::is_valid_utf8(line)) return false;
    const auto trimmed = support::text::trim_whitespace(line);
    if (trimmed.empty()) return false;
    return apply_plain(summary, is_subagent, truncate, trimmed);
}

void push_monitor_message(CursorTranscriptSummary& summary, std::string role, MessageType kind, std::string text,
                          bool truncate) {
    if (truncate) text = cut_chars(text, MONITOR_MESSAGE_CHARS);
    // The cut comes before this choice, so both ways of keeping messages receive the same text.
    // Only the second takes over the strings by move.
    if (summary.messages.keep() == CursorMessages::Keep::Digest) {
        summary.messages.push(summary.modified_at, role, kind, text);
        return;
    }
    summary.messages.push_back({summary.modified_at, std::move(role), std::move(text), kind});
}

std::string cut_chars(std::string_view text, std::size_t max) { return std::string(text.substr(0, cut_length(text, max))); }

// Has to join blocks exactly as append_text_blocks does without a limit, including the line feed
// after an empty first block.
std::string collect_text_blocks(const nlohmann::json& blocks) {
    std::string out;
    bool first = true;
    if (!blocks.is_array()) return out;
    for (const auto& block : blocks) {
        if (!block.is_object()) continue;
        const auto type = block.find("type");
        const auto text = block.find("text");
        if (type == block.end() || !type->is_string() || *type != "text") continue;
        if (text == block.end() || !text->is_string()) continue;
        if (!first) out += '\n';
        out += text->get_ref<const std::string&>();
        first = false;
    }
    return out;
}

std::string extract_user_query(std::string_view text) { return std::string(extract_user_query_view(text)); }

std::optional<std::string> infer_subagent_role(std::string_view text) {
    const auto lower = lower_case(text);
    // Text that mentions the field itself is ruled out first, since a role name in it need not be
    // this agent's own.
    if (lower.find("subagent_type") != std::string::npos) return std::nullopt;
    // The order of this list decides, not the order in the text: "bugbot, then explore" gives
    // "explore". Matches are plain substrings, and dashes are dropped so that both spellings give
    // "generalpurpose".
    for (std::string_view role : {"explore", "generalpurpose", "general-purpose", "bugbot"}) {
        if (lower.find(role) != std::string::npos) {
            std::string out;
            for (char c : role)
                if (c != '-') out += c;
            return out;
        }
    }
    return std::nullopt;
}

std::string lower_case(std::string_view text) {
    std::string out;
    // ICU also lowers letters outside ASCII, and the root locale keeps the result independent of
    // the machine's language settings, such as Turkish rules for "I".
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::int64_t file_modified_ms(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    const auto modified = support::time::from_unix_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // A time out of range gives 0 like a failed lookup, so callers cannot tell either from the
    // epoch itself.
    return modified ? support::time::to_unix_millis(*modified) : 0;
}

const nlohmann::json& content_blocks(const nlohmann::json& line) {
    // Static so that the fallback can be returned by reference. Otherwise the reference points
    // into `line`, which must outlive its use.
    static const nlohmann::json empty = nlohmann::json::array();
    const auto message = line.find("message");
    if (message == line.end() || !message->is_object()) return empty;
    const auto content = message->find("content");
    if (content == message->end() || !content->is_array()) return empty;
    return *content;
}

}  // namespace orvane::cursor
