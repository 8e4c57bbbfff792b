/*
 * Builds cost records from Pi transcripts in two passes over each file. The summary pass gives the
 * session's id, folder, start and first prompt; read_days then goes over the lines again and sums
 * the assistant messages' usage by day. The summary has to come first, because its start time, or
 * else the file's modification time, dates the messages that carry no time of their own. A
 * transcript that fails in either pass is left out and the rest go on.
 */
#include "pi/cost_records.hpp"

#include <compare>
#include <map>
#include <optional>
#include <string>

#include <simdjson.h>

#include "pi/transcript.hpp"
#include "pi/tree.hpp"
#include "support/cache.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"
#include "support/partial_answer.hpp"
#include "support/text.hpp"

namespace orvane::pi {
namespace {

namespace json = support::json;
using simdjson::dom::element;
using simdjson::dom::object;

// Running totals of one day, filled message by message in read_days.
struct PiCostDay {
    PiTranscriptSummary usage;
    // The earliest stamp of the day, not the first in file order; it stays empty when the messages
    // have no time at all.
    std::string first_timestamp;
    // The same cost as in usage, split by model; messages that name no model share the empty key.
    std::map<std::string, double> model_costs;
};

std::optional<element> cost_member(object o, std::string_view key) {
    element value;
    if (o.at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
    return value;
}

std::optional<std::int64_t> cost_timestamp_ms(object o) {
    const auto value = cost_member(o, "timestamp");
    return value ? parse_pi_timestamp_ms(*value) : std::nullopt;
}

// Says why a transcript that gave no summary could not be read, when that was the reason: the
// file is there, but its costs are missing from the answer. An absent file is not said.
void say_when_unreadable(const std::filesystem::path& path) {
    // Opened again just to learn the error, which the empty summary does not carry. If it opens
    // now, nothing is said.
    auto file = support::cache::open_regular(path);
    if (!file) support::partial_answer::say_unopened(path, file.error(), "its costs are missing from this answer");
}

// The model that cost most that day; of equal costs the bytewise greater name.
std::string day_model(const std::map<std::string, double>& costs) {
    const std::pair<const std::string, double>* best = nullptr;
    for (const auto& entry : costs) {
        // The map runs in ascending name order, so >= lets the later name win a tie: a = 0.5 and b
        // = 0.5 give b. strong_order also ranks NaN, for which a plain >= would be false.
        if (!best || std::strong_order(entry.second, best->second) >= 0) best = &entry;
    }
    return best ? best->first : std::string();
}

// The days of one transcript, or nothing when it cannot be read to its end.
std::optional<std::map<std::string, PiCostDay>> read_days(const std::filesystem::path& path,
                                                           std::optional<std::int64_t> fallback_ms) {
    auto file = support::cache::open_regular(path);
    if (!file) return std::nullopt;
    thread_local json::Parser parser;
    std::map<std::string, PiCostDay> days;
    support::lines::LineReader lines(file->fd());
    std::string_view line;
    while (true) {
        const auto step = lines.next(line);
        // The days summed so far are dropped, so that a partial total is not taken for the whole.
        if (step == support::lines::LineReader::Step::Error) return std::nullopt;
        if (step == support::lines::LineReader::Step::End) break;
        if (!support::text::is_valid_utf8(line)) return std::nullopt;
        const auto trimmed = support::text::trim_whitespace(line);
        if (trimmed.empty()) continue;
        auto root = parser.parse_padded(trimmed);
        if (!root) continue;
        object record, message;
        std::string_view type, role;
        if (root->get_object().get(record) != simdjson::SUCCESS) continue;
        if (record.at_key("type").get_string().get(type) != simdjson::SUCCESS || type != "message") continue;
        if (record.at_key("message").get_object().get(message) != simdjson::SUCCESS) continue;
        if (message.at_key("role").get_string().get(role) != simdjson::SUCCESS || role != "assistant") continue;
        // Presence is enough here; what the usage holds is left to apply_pi_usage.
        if (!cost_member(message, "usage")) continue;

        // The record's own time comes first, then the message's, then the caller's fallback. With
        // none of them the message is still counted, under the date "unknown".
        std::optional<std::int64_t> ms = cost_timestamp_ms(record);
        if (!ms) ms = cost_timestamp_ms(message);
        if (!ms) ms = fallback_ms;
        std::string stamp = ms ? millis_to_rfc3339(*ms) : std::string();
        // The first 10 characters of RFC 3339 text are the YYYY-MM-DD date.
        const std::string date = stamp.size() >= 10 ? stamp.substr(0, 10) : std::string("unknown");

        auto& day = days[date];
        // The empty test is needed because an empty string sorts before every stamp and would
        // otherwise never be replaced.
        if (day.first_timestamp.empty() || day.first_timestamp > stamp) day.first_timestamp = stamp;
        const double before = day.usage.cost;
        apply_pi_usage(day.usage, message);
        std::string_view model;
        if (message.at_key("model").get_string().get(model) != simdjson::SUCCESS) model = {};
        // apply_pi_usage changes the day's total, so this message's share is the difference: a
        // total going from 0.25 to 0.40 credits 0.15 to its model.
        day.model_costs[std::string(model)] += day.usage.cost - before;
    }
    return days;
}

}  // namespace

std::vector<cost::SessionCostRecord> pi_cost_records(const std::filesystem::path& home) {
    std::vector<cost::SessionCostRecord> records;
    for (const auto& [project_dir, transcript] : pi_transcripts(pi_sessions_root(home))) {
        const auto summary = summarize_pi_transcript(transcript);
        if (!summary) say_when_unreadable(transcript);
        if (!summary || summary->session_id.empty()) continue;
        // The folder stated in the transcript is preferred; the one decoded from the directory
        // name only stands in when that is empty.
        const std::string project = summary->cwd.empty() ? decode_pi_cwd_dir(project_dir) : summary->cwd;
        const std::optional<std::int64_t> fallback =
            summary->started_at_ms ? summary->started_at_ms : file_mtime_ms(transcript);
        const auto days = read_days(transcript, fallback);
        if (!days) continue;
        const auto prompt = summary->first_prompt
                                ? std::string(support::text::trim_whitespace(*summary->first_prompt))
                                : std::string();
        // Map order gives ascending dates, with "unknown" after them, since letters sort after
        // digits.
        for (const auto& [date, day] : *days) {
            const auto& u = day.usage;
            // Such a day gives no record, whatever its cost, cache or reasoning counts say.
            if (u.input_tokens == 0 && u.output_tokens == 0) continue;
            cost::SessionCostRecord r;
            r.sessionId = summary->session_id;
            r.project = project;
            r.projectName = cost::project_name_of(project);
            r.model = day_model(day.model_costs);
            r.provider = "pi";
            r.surface = "cli";
            r.agentKind = "root";
            r.cost = u.cost;
            // Set even for a cost of 0, since the figure comes from the transcript's usage and not
            // from a price lookup.
            r.costAvailable = true;
            r.inputTokens = u.input_tokens;
            r.cachedInputTokens = u.cache_tokens;
            r.outputTokens = u.output_tokens;
            r.reasoningOutputTokens = u.reasoning_tokens;
            // Input and output alone are summed; the cached and reasoning counts stay in their own
            // fields.
            r.totalTokens = cost::add_saturating(u.input_tokens, u.output_tokens);
            r.timestamp = day.first_timestamp;
            r.date = date;
            // A missing or all-whitespace first prompt leaves the session id as the name.
            r.sessionName = prompt.empty() ? summary->session_id : truncate_chars(prompt, 60);
            records.push_back(std::move(r));
        }
    }
    return records;
}

}  // namespace orvane::pi
