#include "cost/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <simdjson.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "claude/parser.hpp"
#include "cost/prices.hpp"
#include "support/cache.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"
#include "support/partial_answer.hpp"
#include "support/sanitize.hpp"

namespace orvane::cost {
namespace {

namespace json = support::json;
using simdjson::dom::element;
using simdjson::dom::object;

// What one usage line adds to its group.
struct UsageEntry {
    std::string_view model;
    std::string_view speed;
    std::string_view timestamp;
    std::uint64_t input = 0, output = 0, cache_creation = 0, cache_read = 0;
};

// One (session, date) group, summed as its entries arrive in file order.
struct Group {
    double cost = 0.0;
    bool cost_available = false;
    // Summed cost per model, in order of first appearance.
    std::vector<std::pair<std::string, double>> model_costs;
    std::uint64_t input = 0, cached = 0, output = 0, total = 0;
    std::optional<std::string> first_timestamp;

    void add(const UsageEntry& e) {
        const auto priced = estimate_claude_cost(e.model, e.speed, e.input, e.output, e.cache_creation, e.cache_read);
        const double entry_cost = priced.value_or(0.0);
        cost += entry_cost;
        cost_available = cost_available || priced.has_value();
        auto it = model_costs.begin();
        while (it != model_costs.end() && it->first != e.model) ++it;
        if (it == model_costs.end()) {
            model_costs.emplace_back(std::string(e.model), entry_cost);
        } else {
            it->second += entry_cost;
        }
        input = add_saturating(input, e.input);
        cached = add_saturating(cached, e.cache_read);
        output = add_saturating(output, e.output);
        total = add_saturating(total, add_saturating(e.input, e.output));
        if (!first_timestamp || e.timestamp < *first_timestamp) first_timestamp = std::string(e.timestamp);
    }

    // The model with the largest summed cost; of equal ones, the first seen.
    std::string model() const {
        const std::pair<std::string, double>* best = nullptr;
        for (const auto& m : model_costs) {
            if (!best || m.second > best->second) best = &m;
        }
        return best ? best->first : std::string("unknown");
    }
};

// The tables of one scan.
struct Scan {
    std::map<std::pair<std::string, std::string>, Group> groups;
    std::unordered_map<std::string, std::string> working_folders;
    std::unordered_map<std::string, std::string> first_prompts;
    std::unordered_map<std::string, std::string> custom_titles;
    // (message id, request id) of every usage line counted so far in the file being read.
    std::unordered_set<std::string> counted_replies;
    // A sub-agent's file: every line belongs to this session, its folder's name.
    std::optional<std::string> session;
};

std::optional<std::string_view> text_at(object o, std::string_view key) {
    std::string_view s;
    if (o.at_key(key).get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
    return s;
}

// A token count: a non-negative integer that fits 64 bits, else 0.
std::uint64_t count_at(object usage, std::string_view key) {
    element value;
    if (usage.at_key(key).get(value) != simdjson::SUCCESS) return 0;
    auto n = json::get<std::uint64_t>(value, key);
    return n ? *n : 0;
}

// A reply's repeated lines share the message id and the request id; a line without either is
// always counted.
std::optional<std::string> reply_key(object line, object message) {
    const auto message_id = text_at(message, "id");
    const auto request_id = text_at(line, "requestId");
    if (!message_id || !request_id || message_id->empty() || request_id->empty()) return std::nullopt;
    std::string key;
    key.reserve(message_id->size() + 1 + request_id->size());
    key.append(*message_id).append(1, '\0').append(*request_id);
    return key;
}

// "YYYY-MM-DD" from a timestamp: its first 10 bytes when they end on a character boundary.
std::string date_of(std::string_view timestamp) {
    if (timestamp.size() < 10) return "unknown";
    if (timestamp.size() > 10 && (static_cast<unsigned char>(timestamp[10]) & 0xC0) == 0x80) return "unknown";
    return std::string(timestamp.substr(0, 10));
}

// The session a line belongs to: the file's own when it has one, else the line's "sessionId".
std::optional<std::string_view> session_of(const Scan& scan, object line) {
    if (scan.session) return std::string_view(*scan.session);
    return text_at(line, "sessionId");
}

void take_usage(Scan& scan, object line, object message) {
    const auto model = text_at(message, "model").value_or("unknown");
    if (model == "<synthetic>") return;
    const auto session_id = session_of(scan, line).value_or("");
    if (session_id.empty()) return;
    if (auto key = reply_key(line, message)) {
        if (!scan.counted_replies.insert(std::move(*key)).second) return;
    }
    UsageEntry entry;
    entry.model = model;
    entry.speed = "standard";
    object usage;
    if (message.at_key("usage").get_object().get(usage) == simdjson::SUCCESS) {
        entry.speed = text_at(usage, "speed").value_or("standard");
        entry.input = count_at(usage, "input_tokens");
        entry.output = count_at(usage, "output_tokens");
        entry.cache_creation = count_at(usage, "cache_creation_input_tokens");
        entry.cache_read = count_at(usage, "cache_read_input_tokens");
    }
    entry.timestamp = text_at(line, "timestamp").value_or("");
    const std::string session(session_id);
    const auto cwd = text_at(line, "cwd").value_or("");
    if (!cwd.empty()) scan.working_folders.try_emplace(session, cwd);
    scan.groups[{session, date_of(entry.timestamp)}].add(entry);
}

// A user line's text: the content itself, or the "text" of its "text" blocks joined by spaces.
std::optional<std::string> user_text(object message) {
    element content;
    if (message.at_key("content").get(content) != simdjson::SUCCESS) return std::nullopt;
    std::string_view whole;
    if (content.get_string().get(whole) == simdjson::SUCCESS) return std::string(whole);
    simdjson::dom::array blocks;
    if (content.get_array().get(blocks) != simdjson::SUCCESS) return std::nullopt;
    std::string joined;
    bool first = true;
    for (const element block : blocks) {
        object b;
        if (block.get_object().get(b) != simdjson::SUCCESS) continue;
        if (text_at(b, "type") != std::optional<std::string_view>("text")) continue;
        const auto text = text_at(b, "text");
        if (!text) continue;
        if (!first) joined += ' ';
        joined.append(*text);
        first = false;
    }
    return joined;
}

void take_prompt(Scan& scan, object line, object message) {
    const auto session_id = session_of(scan, line);
    if (!session_id) return;
    if (text_at(message, "role") != std::optional<std::string_view>("user")) return;
    if (scan.first_prompts.contains(std::string(*session_id))) return;
    const auto text = user_text(message);
    if (!text || session::is_system_content(*text)) return;
    auto prompt = support::sanitize::strip_system_tags(*text);
    if (!prompt.empty()) scan.first_prompts.emplace(std::string(*session_id), std::move(prompt));
}

void take_line(Scan& scan, element root) {
    object line;
    if (root.get_object().get(line) != simdjson::SUCCESS) return;
    const auto type = text_at(line, "type");
    if (!type) return;
    if (*type == "custom-title") {
        const auto title = text_at(line, "customTitle");
        const auto session_id = session_of(scan, line);
        if (title && !title->empty() && session_id) scan.custom_titles[std::string(*session_id)] = std::string(*title);
        return;
    }
    if (*type != "user" && *type != "assistant") return;
    object message;
    if (line.at_key("message").get_object().get(message) != simdjson::SUCCESS) return;
    if (*type == "user") {
        take_prompt(scan, line, message);
    } else {
        element usage;
        if (message.at_key("usage").get(usage) == simdjson::SUCCESS) take_usage(scan, line, message);
    }
}

// Whether a short line can matter, from its raw bytes: a line that matters names its type ("user",
// "custom-title") or holds the key "usage", each written between quotes; only a \u escape could
// hide those names, so a line with one is always parsed.
bool names_at(std::string_view line, std::size_t quote) {
    const std::string_view rest = line.substr(quote);
    if (rest.size() >= 2 && rest[0] == '\\' && rest[1] == 'u') return true;
    return rest.starts_with("\"usage\"") || rest.starts_with("\"user\"") || rest.starts_with("\"custom-title\"");
}

bool worth_parsing(std::string_view line) {
    // Candidates are a quote or a backslash followed by "u" or "c"; they are rare, so the bytes
    // are tested sixteen at a time.
    const char* data = line.data();
    const std::size_t n = line.size();
    std::size_t i = 0;
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i u = _mm_set1_epi8('u'), c = _mm_set1_epi8('c');
    for (; i + 17 <= n; i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        const __m128i opens = _mm_or_si128(_mm_cmpeq_epi8(here, quote), _mm_cmpeq_epi8(here, backslash));
        const __m128i names = _mm_or_si128(_mm_cmpeq_epi8(next, u), _mm_cmpeq_epi8(next, c));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(opens, names)));
        while (mask != 0) {
            if (names_at(line, i + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
            mask &= mask - 1;
        }
    }
#endif
    for (; i + 1 < n; ++i) {
        if ((data[i] == '"' || data[i] == '\\') && (data[i + 1] == 'u' || data[i + 1] == 'c') && names_at(line, i)) {
            return true;
        }
    }
    return false;
}

// Lines this long are first read lazily for their type and session: most are tool results of a
// session whose first prompt is already known, which a full parse would not change.
constexpr std::size_t PEEK_FROM_BYTES = 8 * 1024;

enum class Peek { Skip, Parse, NotUtf8 };

// Skip only when a full parse could change nothing. Any doubt (a line that does not read this
// way) leaves the decision to the full parse, which also rejects malformed lines.
Peek peek(simdjson::ondemand::parser& parser, std::string_view line, const Scan& scan) {
    // The lazy reader indexes the whole line first, which checks its UTF-8 as well.
    auto doc = parser.iterate(line.data(), line.size(), line.size() + simdjson::SIMDJSON_PADDING);
    if (doc.error() != simdjson::SUCCESS) {
        return simdjson::validate_utf8(line.data(), line.size()) ? Peek::Parse : Peek::NotUtf8;
    }
    simdjson::ondemand::object obj;
    if (doc.get_object().get(obj) != simdjson::SUCCESS) return Peek::Parse;
    std::string_view type;
    if (obj.find_field_unordered("type").get_string().get(type) != simdjson::SUCCESS) return Peek::Parse;
    if (type == "assistant" || type == "custom-title") return Peek::Parse;
    if (type != "user") return Peek::Skip;
    if (scan.session) return scan.first_prompts.contains(*scan.session) ? Peek::Skip : Peek::Parse;
    std::string_view session_id;
    if (obj.find_field_unordered("sessionId").get_string().get(session_id) != simdjson::SUCCESS) return Peek::Parse;
    return scan.first_prompts.contains(std::string(session_id)) ? Peek::Skip : Peek::Parse;
}

// What a transcript that is there but cannot be read takes from the answer.
constexpr std::string_view UNREAD_COSTS = "its costs are missing from this answer";

// Opens through the one opener (never blocking, so a named pipe must not hang the pass, and never
// making a terminal ours) and keeps regular files only; a sub-agent's file is never reached
// through a link. Any failure but an absent file is said.
support::cache::File open_transcript(const std::filesystem::path& path, bool follow_links) {
    if (follow_links) {
        auto file = support::cache::open_regular_following(path);
        if (file) return std::move(*file);
        support::partial_answer::say_unreadable(path, file.error(), UNREAD_COSTS);
        return {};
    }
    auto file = support::cache::open_regular(path);
    if (file) return std::move(*file);
    support::partial_answer::say_unopened(path, file.error(), UNREAD_COSTS);
    return {};
}

std::vector<SessionCostRecord> build_records(Scan& scan) {
    std::vector<SessionCostRecord> records;
    records.reserve(scan.groups.size());
    for (auto& [key, group] : scan.groups) {
        const auto& [session_id, date] = key;
        SessionCostRecord r;
        r.sessionId = session_id;
        if (auto it = scan.working_folders.find(session_id); it != scan.working_folders.end()) r.project = it->second;
        r.projectName = project_name_of(r.project);
        r.model = group.model();
        r.provider = std::string(default_provider());
        r.cost = group.cost;
        r.costAvailable = group.cost_available;
        r.inputTokens = group.input;
        r.cachedInputTokens = group.cached;
        r.outputTokens = group.output;
        r.reasoningOutputTokens = 0;
        r.totalTokens = group.total;
        r.timestamp = group.first_timestamp.value_or("");
        r.date = date;
        if (auto t = scan.custom_titles.find(session_id); t != scan.custom_titles.end()) {
            r.sessionName = t->second;
        } else if (auto p = scan.first_prompts.find(session_id); p != scan.first_prompts.end()) {
            r.sessionName = short_name(p->second, 40);
        }
        records.push_back(std::move(r));
    }
    return records;
}

// Reads one file into the tables; false when a read failed before its end.
bool read_file(Scan& scan, const support::cache::File& file, const std::filesystem::path& path) {
    thread_local json::Parser parser;
    thread_local simdjson::ondemand::parser lazy;
    scan.counted_replies.clear();
    support::lines::LineReader reader(file.fd());
    std::string_view line;
    support::lines::LineReader::Step step;
    while ((step = reader.next(line)) == support::lines::LineReader::Step::Line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() >= PEEK_FROM_BYTES) {
            const auto seen = peek(lazy, line, scan);
            if (seen == Peek::NotUtf8) break;
            if (seen == Peek::Skip) continue;
        } else {
            if (!simdjson::validate_utf8(line.data(), line.size())) break;
            if (!worth_parsing(line)) continue;
        }
        auto root = parser.parse_padded(line);
        if (!root) continue;
        take_line(scan, *root);
    }
    if (step == support::lines::LineReader::Step::Error) {
        support::partial_answer::say(path, "cannot be read (" + reader.error().message() + ")",
                                     "its costs after that point are missing from this answer");
        return false;
    }
    return true;
}

}  // namespace

std::vector<SessionCostRecord> scan_file(const std::filesystem::path& path) { return scan_files({{path, {}}}); }

std::vector<SessionCostRecord> scan_files(const std::vector<TranscriptFile>& files,
                                          std::vector<std::filesystem::path>* unread) {
    Scan scan;
    for (const auto& f : files) {
        const auto file = open_transcript(f.path, !f.session);
        if (!file.is_open()) {
            if (unread) unread->push_back(f.path);
            continue;
        }
        scan.session = f.session;
        if (!read_file(scan, file, f.path) && unread) unread->push_back(f.path);
    }
    return build_records(scan);
}

}  // namespace orvane::cost
