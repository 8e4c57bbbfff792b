/*
 * Turns a transcript of JSON lines into one summary, in a single forward read.
 * summarize_pi_transcript parses each line, lets later records update or override what earlier
 * ones set, and tracks open tool calls by id; after the last line it settles the working folder,
 * the pending tool and whether the session waits for input. The small helpers turn missing or
 * wrongly typed JSON values into empty results or zero, so an odd field costs only itself. Texts
 * taken from a record are views into the parser's memory, valid until the next line is parsed, so
 * whatever the summary keeps is copied.
 */
#include "pi/transcript.hpp"

#include <chrono>
#include <cstdint>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "support/lines.hpp"
#include "pi/tree.hpp"
#include "support/cache.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace orvane::pi {

namespace {

namespace json = support::json;
using support::lines::LineReader;
namespace text = support::text;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;


// Truncation toward zero, saturating at the ends (NaN gives 0).
std::int64_t saturating_i64(double value) {
    // Casting a NaN or out-of-range double to an integer is undefined in C++, so these cases are
    // caught first. The upper bound is 2^63 with >=, because INT64_MAX itself has no exact double;
    // -2^63 has one and is in range, hence the strict < below.
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775808.0) return INT64_MAX;
    if (value < -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(value);
}

std::uint64_t saturating_u64(double value) {
    if (std::isnan(value) || value <= 0.0) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// An absent value, a JSON null and a value of another type all give nothing, so callers need no
// separate type check. The view does not own its text.
std::optional<std::string_view> text_of(const std::optional<element>& value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->get_string().value_unsafe();
}

std::optional<element> member(object o, std::string_view key) {
    // Repeated keys: the last one counts.
    std::optional<element> found;
    // Scans to the end instead of stopping at the first match, in line with Duplicates::LastWins
    // in the find_fields calls.
    for (auto field : o) {
        if (field.key == key) found = field.value;
    }
    return found;
}

std::optional<object> object_of(const std::optional<element>& value) {
    if (!value || !value->is_object()) return std::nullopt;
    return value->get_object().value_unsafe();
}

// A token count: integers as they are, negatives 0, fractions truncated, others 0.
std::uint64_t read_count(const std::optional<element>& value) {
    if (!value) return 0;
    switch (value->type()) {
        case element_type::INT64: {
            const std::int64_t n = value->get_int64().value_unsafe();
            return n < 0 ? 0 : static_cast<std::uint64_t>(n);
        }
        case element_type::UINT64:
            return value->get_uint64().value_unsafe();
        case element_type::DOUBLE:
            return saturating_u64(value->get_double().value_unsafe());
        default:
            return 0;
    }
}

double read_cost(const std::optional<element>& value) {
    if (!value) return 0.0;
    switch (value->type()) {
        case element_type::INT64:
            return static_cast<double>(value->get_int64().value_unsafe());
        case element_type::UINT64:
            return static_cast<double>(value->get_uint64().value_unsafe());
        case element_type::DOUBLE:
            return value->get_double().value_unsafe();
        default:
            return 0.0;
    }
}

bool is_blank(std::string_view s) { return text::trim_whitespace(s).empty(); }

// Days since 1970-01-01 to (year, month, day) in the proleptic Gregorian calendar.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Shifts day 0 to 0000-03-01, so that years start in March and the leap day falls at a year's
    // end. For 1970-01-01, z = 0 becomes 719468: era 4, day 135080 of the era, year 369 of it,
    // giving y = 1969. Day 306 of that March-based year gives mp = 10, so month 1 and day 1, and
    // the last step raises y to 1970.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    // C++ division rounds toward zero, so an inexact quotient of operands with different signs is
    // lowered by one: -1 / 1000 gives -1 here, not 0.
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The order number tells which call is newest, since the map holding these has no order of its
// own.
struct PendingCall {
    std::uint64_t order = 0;
    std::string name;
};

}  // namespace

std::optional<std::int64_t> parse_pi_timestamp_ms(element value) {
    // The same number means different units by its JSON type: the integer 1500 is 1500
    // milliseconds, while 1.5 is seconds and also gives 1500.
    switch (value.type()) {
        case element_type::STRING:
            // Any time the text can write, as a number of milliseconds can be.
            return support::time::parse_rfc3339_millis(value.get_string().value_unsafe());
        case element_type::INT64:
            return value.get_int64().value_unsafe();
        case element_type::UINT64:
            // Beyond the signed range: seconds, which saturate.
            return saturating_i64(static_cast<double>(value.get_uint64().value_unsafe()) * 1000.0);
        case element_type::DOUBLE:
            return saturating_i64(value.get_double().value_unsafe() * 1000.0);
        default:
            return std::nullopt;
    }
}

std::string millis_to_rfc3339(std::int64_t ms) {
    const std::int64_t secs = floor_div(ms, 1000);
    // 0000-01-01T00:00:00 to 9999-12-31T23:59:59.
    if (secs < -62167219200LL || secs > 253402300799LL) return {};
    // Flooring keeps the remainder within 0 to 999 before the epoch too. For ms = -1, secs is -1
    // and millis 999, which prints as 1969-12-31T23:59:59.999+00:00.
    const auto millis = static_cast<int>(ms - secs * 1000);
    const std::int64_t days = floor_div(secs, 86400);
    const std::int64_t of_day = secs - days * 86400;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, of_day / 3600,
                                  of_day / 60 % 60, of_day % 60);
    if (millis != 0) out += fmt::format(".{:03}", millis);
    out += "+00:00";
    return out;
}

std::string truncate_chars(std::string_view s, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so only other bytes count, and
        // the cut falls just before the start of character n + 1. With "aé" and n = 1 the cut is
        // at byte 1, leaving "a"; the two bytes of "é" are never split.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == n) return std::string(s.substr(0, i));
            ++chars;
        }
    }
    return std::string(s);
}

// The views point into the parsed record, so callers must use or copy them before the parser takes
// another line. Content that is neither text nor an array gives an empty list.
std::vector<std::string_view> message_texts(object message) {
    std::vector<std::string_view> out;
    const auto content = member(message, "content");
    if (!content) return out;
    if (content->is_string()) {
        out.push_back(content->get_string().value_unsafe());
        return out;
    }
    if (!content->is_array()) return out;
    const simdjson::dom::array blocks = content->get_array().value_unsafe();
    for (element block : blocks) {
        const auto o = object_of(block);
        if (!o) continue;
        if (text_of(member(*o, "type")) != "text") continue;
        if (auto t = text_of(member(*o, "text"))) out.push_back(*t);
    }
    return out;
}

std::string tool_result_text(object message) {
    const auto content = member(message, "content");
    if (!content) return {};
    if (content->is_string()) return std::string(content->get_string().value_unsafe());
    if (!content->is_array()) return {};
    std::string out;
    // A flag rather than a test for empty output, so that an empty first text still gets its
    // separator: "" and "a" join to a line feed followed by "a". Unlike message_texts, the block's
    // "type" is not looked at.
    bool first = true;
    const simdjson::dom::array blocks = content->get_array().value_unsafe();
    for (element block : blocks) {
        const auto o = object_of(block);
        if (!o) continue;
        const auto t = text_of(member(*o, "text"));
        if (!t) continue;
        if (!first) out.push_back('\n');
        out.append(*t);
        first = false;
    }
    return out;
}

std::optional<std::string_view> pi_thinking_text(object block) {
    if (auto t = text_of(member(block, "thinking"))) return t;
    return text_of(member(block, "text"));
}

// Adds to the totals, so it must run once per message; a second call would count the same usage
// twice. Reads of 100 and writes of 20 raise cache_tokens by 120. A cost that is not an object
// adds nothing.
void apply_pi_usage(PiTranscriptSummary& target, object message) {
    const auto usage_value = member(message, "usage");
    if (!usage_value) return;
    const auto usage = object_of(usage_value);
    if (!usage) return;  // no counts to read
    auto fields = json::find_fields<6>(*usage, {"input", "output", "cacheRead", "cacheWrite", "reasoning", "cost"},
                                       json::Duplicates::LastWins);
    if (!fields) return;
    const auto& [input, output, cache_read, cache_write, reasoning, cost] = *fields;
    target.input_tokens += read_count(input.value);
    target.output_tokens += read_count(output.value);
    target.cache_tokens += read_count(cache_read.value) + read_count(cache_write.value);
    target.reasoning_tokens += read_count(reasoning.value);
    if (const auto cost_object = object_of(cost.value)) {
        if (const auto total = member(*cost_object, "total")) target.cost += read_cost(total);
    }
}

std::optional<std::string> pi_timestamp_text(element record) {
    if (!record.is_object()) return std::nullopt;
    const auto ts = member(record.get_object().value_unsafe(), "timestamp");
    if (!ts) return std::nullopt;
    if (ts->type() == element_type::INT64) return millis_to_rfc3339(ts->get_int64().value_unsafe());
    if (ts->is_string()) return std::string(ts->get_string().value_unsafe());
    return std::nullopt;
}

bool pi_waiting_for_input(const PiTranscriptSummary& summary, std::int64_t now_ms) {
    // An open tool call or an unanswered prompt means work is in progress, however long the
    // silence. Both fields must therefore be set before this is called.
    if (summary.pending_tool || summary.last_role_is_user) return false;
    if (!summary.last_activity_ms) return true;
    std::int64_t quiet = 0;
    // The difference of two extreme times may not fit in 64 bits. It overflows upward only when
    // the last activity is negative, so it is pinned to the end it ran past.
    if (__builtin_sub_overflow(now_ms, *summary.last_activity_ms, &quiet)) {
        quiet = *summary.last_activity_ms < 0 ? INT64_MAX : INT64_MIN;
    }
    // Compared unsigned: activity in the future counts as quiet.
    return static_cast<std::uint64_t>(quiet) >= static_cast<std::uint64_t>(QUIET_MS);
}

std::optional<PiTranscriptSummary> summarize_pi_transcript(const std::filesystem::path& path, std::int64_t now_ms) {
    auto file = support::cache::open_regular(path);
    if (!file) return std::nullopt;
    auto session_id = pi_session_id_from_filename(path);
    if (!session_id) return std::nullopt;

    PiTranscriptSummary s;
    s.session_id = std::move(*session_id);
    std::optional<std::string> header_cwd;
    // Only ever set to string literals. Keeping the role read from the record would leave a view
    // into memory that the next parse reuses.
    std::string_view last_role;
    std::unordered_map<std::string, PendingCall> pending;
    std::uint64_t order = 0;

    // One parser per thread, reused across lines and calls to save allocations. Each parse ends
    // the life of the elements from the line before.
    static thread_local json::Parser parser;
    // Pi keeps a whole prompt on one line, whatever its length (`pi -p` takes megabytes on its
    // input); one longer than the reader's bound is read cut rather than held whole, so it still
    // counts as a prompt and a runaway line costs bounded memory.
    LineReader lines(file->fd());
    lines.long_lines(LineReader::Long::Shorten);
    std::string_view line;
    while (true) {
        const auto step = lines.next(line);
        // A read error discards everything gathered so far, so a half-read transcript is never
        // passed off as a whole one.
        if (step == LineReader::Step::Error) return std::nullopt;
        if (step == LineReader::Step::End) break;
        const std::string_view trimmed = text::trim_whitespace(line);
        if (trimmed.empty()) continue;
        // Not JSON, or not UTF-8: this line alone is skipped.
        auto root = parser.parse_padded(trimmed);
        if (!root || !root->is_object()) continue;
        auto fields = json::find_fields<7>(
            root->get_object().value_unsafe(),
            {"type", "session", "cwd", "timestamp", "message", "modelId", "thinkingLevel"}, json::Duplicates::LastWins);
        if (!fields) continue;
        const auto& [type_f, session_f, cwd_f, timestamp_f, message_f, model_id_f, thinking_f] = *fields;
        const auto type = text_of(type_f.value);
        if (!type) continue;

        if (*type == "session") {
            // The header comes in two shapes: its fields inside a "session" object, or directly on
            // the record. A nested folder replaces one found earlier, while a flat one only fills
            // a gap. In both shapes the start time stays at the first one that parses.
            if (const auto inner = object_of(session_f.value)) {
                if (const auto cwd = text_of(member(*inner, "cwd"))) header_cwd = std::string(*cwd);
                if (!s.started_at_ms) {
                    if (const auto ts = member(*inner, "timestamp")) s.started_at_ms = parse_pi_timestamp_ms(*ts);
                }
            } else {
                if (!header_cwd) {
                    if (const auto cwd = text_of(cwd_f.value)) header_cwd = std::string(*cwd);
                }
                if (!s.started_at_ms && timestamp_f.value) s.started_at_ms = parse_pi_timestamp_ms(*timestamp_f.value);
            }
        } else if (*type == "message") {
            const auto message = object_of(message_f.value);
            if (!message) continue;
            auto mf = json::find_fields<4>(*message, {"role", "content", "model", "toolCallId"},
                                           json::Duplicates::LastWins);
            if (!mf) continue;
            const auto& [role_f, content_f, model_f, call_id_f] = *mf;
            const std::string_view role = text_of(role_f.value).value_or("");
            const auto ts_ms = timestamp_f.value ? parse_pi_timestamp_ms(*timestamp_f.value) : std::nullopt;
            auto ts_text = pi_timestamp_text(*root);
            // A record without a readable time leaves the earlier values in place. The text is
            // moved out, so this may run only once per record; each role below calls it once, and
            // any other role changes neither the times nor the last role.
            const auto note_time = [&] {
                if (ts_ms) s.last_activity_ms = ts_ms;
                if (ts_text) s.last_timestamp = std::move(*ts_text);
            };
            if (role == "toolResult") {
                last_role = "toolResult";
                note_time();
                // The result closes its call. An id with no open call is simply ignored.
                if (const auto id = text_of(call_id_f.value)) pending.erase(std::string(*id));
            } else if (role == "user") {
                last_role = "user";
                // The assistant text must answer the latest prompt, so a new prompt clears the old
                // reply.
                s.last_assistant_text.reset();
                ++s.message_count;
                note_time();
                for (const auto t : message_texts(*message)) {
                    // Blank texts are passed over, so the first prompt is the first one with
                    // something to read.
                    if (!s.first_prompt && !is_blank(t)) s.first_prompt = truncate_chars(t, PROMPT_CHARS);
                    s.last_message = truncate_chars(t, PROMPT_CHARS);
                }
            } else if (role == "assistant") {
                last_role = "assistant";
                ++s.message_count;
                note_time();
                if (const auto model = text_of(model_f.value)) s.model = std::string(*model);
                apply_pi_usage(s, *message);
                // Role, count, time, model and usage are already taken, so a message whose content
                // is not an array still counts, without texts or tool calls.
                if (!content_f.value || !content_f.value->is_array()) continue;
                const simdjson::dom::array blocks = content_f.value->get_array().value_unsafe();
                for (element block_value : blocks) {
                    const auto block = object_of(block_value);
                    if (!block) continue;
                    const auto block_type = text_of(member(*block, "type"));
                    if (block_type == "toolCall") {
                        const auto id = text_of(member(*block, "id"));
                        // Without an id no result could ever close the call, and it would look
                        // pending for good.
                        if (!id || id->empty()) continue;
                        const auto name = text_of(member(*block, "name"));
                        // A repeated id replaces the earlier call and becomes the newest. A call
                        // without a name is listed as "tool".
                        pending[std::string(*id)] = PendingCall{++order, std::string(name.value_or("tool"))};
                    } else if (block_type == "text") {
                        const auto t = text_of(member(*block, "text"));
                        if (!t || is_blank(*t)) continue;
                        s.last_assistant_text = truncate_chars(*t, ASSISTANT_TEXT_CHARS);
                        s.last_message = truncate_chars(*t, PROMPT_CHARS);
                    }
                }
            }
        } else if (*type == "model_change") {
            if (const auto model = text_of(model_id_f.value)) s.model = std::string(*model);
        } else if (*type == "thinking_level_change") {
            const auto level = text_of(thinking_f.value);
            // A change record without a level in text clears the old level, whereas a model change
            // without one keeps the model.
            s.thinking_level = level ? std::optional<std::string>(*level) : std::nullopt;
        }
    }

    if (header_cwd) {
        s.cwd = std::move(*header_cwd);
        s.cwd_from_header = true;
    } else {
        // With no folder, start time or message, there is nothing to show. A file holding just a
        // model change ends here.
        if (!s.started_at_ms && s.message_count == 0) return std::nullopt;
        if (path.has_parent_path()) {
            const auto folder = path.parent_path();
            // A folder found this way counts as a header's, so the session source passes it on for
            // process matching; one decoded from the directory name is only a fallback and leaves
            // the flag false.
            if (auto found = pi_dir_header_cwd(folder)) {
                s.cwd = std::move(*found);
                s.cwd_from_header = true;
            } else {
                s.cwd = decode_pi_cwd_dir(folder);
            }
        }
    }
    s.is_empty = s.message_count == 0;
    const PendingCall* latest = nullptr;
    // Picks the newest call still open, not the newest ever made: if calls 1 and 2 were made and
    // only 2 has its result, call 1 is reported.
    for (const auto& [id, call] : pending) {
        if (latest == nullptr || call.order > latest->order) latest = &call;
    }
    if (latest != nullptr) s.pending_tool = latest->name;
    s.last_role_is_user = last_role == "user";
    // Comes last because it reads pending_tool, last_role_is_user and last_activity_ms from the
    // finished summary.
    s.waiting_for_input = pi_waiting_for_input(s, now_ms);
    return s;
}

std::optional<PiTranscriptSummary> summarize_pi_transcript(const std::filesystem::path& path) {
    return summarize_pi_transcript(path, support::time::to_unix_millis(support::time::now()));
}

}  // namespace orvane::pi
