/*
 * Carries cost records to and from JSON and holds small helpers for their names and sums. Both
 * writers share one template, so they can't differ in fields. Reading goes in layers:
 * read_record_view checks the object and picks out its fields, read_record copies that view into a
 * record that owns its texts, and read_records does so for a whole array. The first failure at any
 * layer is handed up as the error text.
 */
#include "cost/record.hpp"

#include <array>
#include <limits>

#include "support/text.hpp"

namespace orvane::cost {

namespace json = support::json;

// The view is of a string literal, so it stays valid for the whole run and a RecordView may hold
// it.
std::string_view default_provider() { return "claudeCode"; }

namespace {

// V is the JSON type to build; where it keeps insertion order, the order of these assignments is
// the order of the output. The key names must match the list in read_record_view, or a stored
// record would not read back.
template <class V>
V record_value(const SessionCostRecord& r) {
    V out = V::object();
    out["sessionId"] = r.sessionId;
    out["project"] = r.project;
    out["projectName"] = r.projectName;
    out["model"] = r.model;
    out["provider"] = r.provider;
    // An absent surface or agentKind leaves its key out altogether, and the reader takes both as
    // optional.
    if (r.surface) out["surface"] = *r.surface;
    if (r.agentKind) out["agentKind"] = *r.agentKind;
    out["cost"] = r.cost;
    out["costAvailable"] = r.costAvailable;
    out["inputTokens"] = r.inputTokens;
    out["cachedInputTokens"] = r.cachedInputTokens;
    out["outputTokens"] = r.outputTokens;
    out["reasoningOutputTokens"] = r.reasoningOutputTokens;
    out["totalTokens"] = r.totalTokens;
    out["timestamp"] = r.timestamp;
    out["date"] = r.date;
    out["sessionName"] = r.sessionName;
    return out;
}

// Forwards a reader's failure, so each field below stays one line.
#define COST_TRY(target, expr)                                       \
    do {                                                             \
        auto value_ = (expr);                                        \
        if (!value_) return tl::make_unexpected(std::move(value_.error())); \
        target = std::move(*value_);                                 \
    } while (false)

// The fallback stands in only for a field that yields no value; one that json::optional rejects
// still fails the record.
template <class T>
tl::expected<T, std::string> or_default(const json::Field& field, T fallback) {
    auto value = json::optional<T>(field);
    if (!value) return tl::make_unexpected(std::move(value.error()));
    return value->value_or(fallback);
}

}  // namespace

json::OrderedValue to_ordered_json(const SessionCostRecord& record) { return record_value<json::OrderedValue>(record); }

json::Value to_json(const SessionCostRecord& record) { return record_value<json::Value>(record); }

// The texts are views into the parsed document, so the result must not outlive the parser's data
// or a later parse with the same parser. Use read_record for a record that is to be kept.
tl::expected<RecordView, std::string> read_record_view(simdjson::dom::element value) {
    if (!value.is_object()) {
        return tl::make_unexpected("invalid type: " + json::describe(value) + ", expected struct SessionCostRecord");
    }
    // Fields are fetched below by their position in this list: f[7] is cost, f[14] is timestamp. A
    // key put in the middle shifts every index after it, and the array's size must grow with the
    // list.
    static constexpr std::array<std::string_view, 17> keys{
        "sessionId", "project",       "projectName",       "model",       "provider",
        "surface",   "agentKind",     "cost",              "costAvailable", "inputTokens",
        "cachedInputTokens", "outputTokens", "reasoningOutputTokens", "totalTokens", "timestamp",
        "date",      "sessionName"};
    // The unchecked access relies on the is_object test above.
    auto found = json::find_fields(value.get_object().value_unsafe(), keys, json::Duplicates::Fail);
    if (!found) return tl::make_unexpected(std::move(found.error()));
    const auto& f = *found;
    RecordView r;
    COST_TRY(r.sessionId, json::required<std::string_view>(f[0]));
    COST_TRY(r.project, json::required<std::string_view>(f[1]));
    COST_TRY(r.projectName, json::required<std::string_view>(f[2]));
    COST_TRY(r.model, json::required<std::string_view>(f[3]));
    std::optional<std::string_view> provider;
    COST_TRY(provider, json::optional<std::string_view>(f[4]));
    // A record without a provider counts as Claude Code usage.
    r.provider = provider ? *provider : default_provider();
    COST_TRY(r.surface, json::optional<std::string_view>(f[5]));
    COST_TRY(r.agentKind, json::optional<std::string_view>(f[6]));
    COST_TRY(r.cost, json::required<double>(f[7]));
    // From here to totalTokens a missing field takes its default, so a record holding only a cost
    // still reads, but as unpriced and with zero tokens.
    COST_TRY(r.costAvailable, or_default<bool>(f[8], false));
    COST_TRY(r.inputTokens, or_default<std::uint64_t>(f[9], 0));
    COST_TRY(r.cachedInputTokens, or_default<std::uint64_t>(f[10], 0));
    COST_TRY(r.outputTokens, or_default<std::uint64_t>(f[11], 0));
    COST_TRY(r.reasoningOutputTokens, or_default<std::uint64_t>(f[12], 0));
    COST_TRY(r.totalTokens, or_default<std::uint64_t>(f[13], 0));
    COST_TRY(r.timestamp, json::required<std::string_view>(f[14]));
    COST_TRY(r.date, json::required<std::string_view>(f[15]));
    std::optional<std::string_view> name;
    COST_TRY(name, json::optional<std::string_view>(f[16]));
    r.sessionName = name.value_or(std::string_view());
    return r;
}

// Validation is left entirely to read_record_view; this step only copies, so a new field has to be
// added in both.
tl::expected<SessionCostRecord, std::string> read_record(simdjson::dom::element value) {
    auto view = read_record_view(value);
    if (!view) return tl::make_unexpected(std::move(view.error()));
    const RecordView& v = *view;
    SessionCostRecord r;
    r.sessionId = v.sessionId;
    r.project = v.project;
    r.projectName = v.projectName;
    r.model = v.model;
    r.provider = v.provider;
    if (v.surface) r.surface = std::string(*v.surface);
    if (v.agentKind) r.agentKind = std::string(*v.agentKind);
    r.cost = v.cost;
    r.costAvailable = v.costAvailable;
    r.inputTokens = v.inputTokens;
    r.cachedInputTokens = v.cachedInputTokens;
    r.outputTokens = v.outputTokens;
    r.reasoningOutputTokens = v.reasoningOutputTokens;
    r.totalTokens = v.totalTokens;
    r.timestamp = v.timestamp;
    r.date = v.date;
    r.sessionName = v.sessionName;
    return r;
}

// All or nothing: one bad element discards the records already read. An empty array gives an empty
// list.
tl::expected<std::vector<SessionCostRecord>, std::string> read_records(simdjson::dom::element value) {
    if (!value.is_array()) return tl::make_unexpected("invalid type: " + json::describe(value) + ", expected a sequence");
    std::vector<SessionCostRecord> records;
    // Bound to a name: iterating the temporary would walk a destroyed value.
    const simdjson::dom::array elements = value.get_array().value_unsafe();
    for (const auto element : elements) {
        auto record = read_record(element);
        if (!record) return tl::make_unexpected(std::move(record.error()));
        records.push_back(std::move(*record));
    }
    return records;
}

// Comparing a with max - b avoids the overflow that testing a + b would cause. With b = 3, a = max
// - 3 still adds up to exactly max, while a = max - 2 is held at max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// An empty last part becomes "unknown", so the project name is never blank.
std::string project_name_of(std::string_view path) {
    const auto name = support::text::file_name(path);
    return name.empty() ? std::string("unknown") : std::string(name);
}

// Cuts only when a further character follows the first `chars`, so a text of exactly that length
// comes back whole and a cut one is an ellipsis longer than the limit.
std::string short_name(std::string_view text, std::size_t chars) {
    // Record texts come from parsed JSON, so they are valid UTF-8: a character starts at every
    // byte that is not a continuation byte.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // The cut falls on the first byte of the character that is one too many, never inside one.
        // For "héllo" and 2, the é takes bytes 1 and 2, the first l is met at byte 3, and "hé"
        // with an ellipsis is returned.
        if (seen == chars) return std::string(text.substr(0, i)) + "\u2026";
        ++seen;
    }
    return std::string(text);
}

}  // namespace orvane::cost
