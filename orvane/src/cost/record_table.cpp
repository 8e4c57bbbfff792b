#include "cost/record_table.hpp"

#include <sys/mman.h>

#include <charconv>
#include <limits>
#include <stdexcept>

#include "support/json_string.hpp"

namespace orvane::cost {

namespace {

// Asks for the whole 2 MiB pages inside a large block to be backed by huge pages when first
// written: the table of a large cache fills megabytes, and on a virtual machine each fault of
// a 4 KiB page costs more than zeroing it. A refusal changes nothing but the speed.
void prefer_huge_pages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t HUGE_PAGE = 2 << 20;
    if (bytes < 2 * HUGE_PAGE) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t from = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t to = (begin + bytes) & ~(HUGE_PAGE - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

void RecordTable::reserve_text(std::size_t bytes) {
    pool_.reserve(bytes);
    prefer_huge_pages(pool_.data(), pool_.capacity());
}

void RecordTable::reserve_rows(std::size_t count) {
    rows_.reserve(count);
    prefer_huge_pages(rows_.data(), rows_.capacity() * sizeof(Row));
}

RecordTable::Text RecordTable::keep(std::string_view text) {
    // Offsets are 32-bit: a pool beyond 4 GiB cannot be addressed (no cache comes near it, as
    // the file the records come from is bounded by what the parser takes).
    if (pool_.size() + text.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("cost records beyond 4 GiB of text");
    }
    const Text out{static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(text.size())};
    pool_.append(text);
    return out;
}

RecordTable::Text RecordTable::shared(std::string_view text) {
    const auto found = shared_.find(text);
    if (found != shared_.end()) return found->second;
    const Text t = keep(text);
    shared_.emplace(std::string(text), t);
    return t;
}

SessionCostRecord RecordTable::record(std::size_t at) const {
    const Row& r = rows_[at];
    SessionCostRecord out;
    out.sessionId = text(r.sessionId);
    out.project = text(r.project);
    out.projectName = text(r.projectName);
    out.model = text(r.model);
    out.provider = text(r.provider);
    if (r.hasSurface) out.surface = std::string(text(r.surface));
    if (r.hasAgentKind) out.agentKind = std::string(text(r.agentKind));
    out.cost = r.cost;
    out.costAvailable = r.costAvailable;
    out.inputTokens = r.inputTokens;
    out.cachedInputTokens = r.cachedInputTokens;
    out.outputTokens = r.outputTokens;
    out.reasoningOutputTokens = r.reasoningOutputTokens;
    out.totalTokens = r.totalTokens;
    out.timestamp = text(r.timestamp);
    out.date = text(r.date);
    out.sessionName = text(r.sessionName);
    return out;
}

std::vector<SessionCostRecord> RecordTable::records() const {
    std::vector<SessionCostRecord> out;
    out.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) out.push_back(record(i));
    return out;
}

namespace {

template <class R, class Keep, class Shared>
RecordTable::Row row_of(const R& r, Keep&& keep, Shared&& shared) {
    RecordTable::Row row;
    row.sessionId = keep(r.sessionId);
    row.project = shared(r.project);
    row.projectName = shared(r.projectName);
    row.model = shared(r.model);
    row.provider = shared(r.provider);
    if (r.surface) {
        row.hasSurface = true;
        row.surface = shared(*r.surface);
    }
    if (r.agentKind) {
        row.hasAgentKind = true;
        row.agentKind = shared(*r.agentKind);
    }
    row.cost = r.cost;
    row.costAvailable = r.costAvailable;
    row.inputTokens = r.inputTokens;
    row.cachedInputTokens = r.cachedInputTokens;
    row.outputTokens = r.outputTokens;
    row.reasoningOutputTokens = r.reasoningOutputTokens;
    row.totalTokens = r.totalTokens;
    row.timestamp = keep(r.timestamp);
    row.date = shared(r.date);
    row.sessionName = keep(r.sessionName);
    return row;
}

}  // namespace

void RecordTable::push_back(const SessionCostRecord& record) {
    rows_.push_back(row_of(
        record, [this](std::string_view t) { return keep(t); }, [this](std::string_view t) { return shared(t); }));
}

tl::expected<void, std::string> RecordTable::push_back(simdjson::dom::element value) {
    auto view = read_record_view(value);
    if (!view) return tl::make_unexpected(std::move(view.error()));
    rows_.push_back(row_of(
        *view, [this](std::string_view t) { return keep(t); }, [this](std::string_view t) { return shared(t); }));
    return {};
}

void RecordTable::push_stand_in(std::string_view project, std::string_view projectName, std::string_view timestamp,
                                double cost, std::size_t before) {
    stand_ins_.push_back({shared(project), shared(projectName), keep(timestamp), cost, static_cast<std::uint32_t>(before)});
}

void RecordTable::append(const RecordTable& other) {
    for (std::size_t i = 0; i < other.size(); ++i) push_back(other.record(i));
}

bool RecordTable::operator==(const RecordTable& other) const {
    if (size() != other.size()) return false;
    for (std::size_t i = 0; i < size(); ++i) {
        if (!(record(i) == other.record(i))) return false;
    }
    return true;
}

// ---- JsonStream ------------------------------------------------------------------------------

void JsonStream::gathered() {
    if (out_.size() < CHUNK) return;
    if (!failed_ && !flush_(out_)) failed_ = true;
    out_.clear();
}

void JsonStream::value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (empty_.empty()) return;
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    if (pretty_) {
        out_ += '\n';
        out_.append(2 * empty_.size(), ' ');
    }
}

void JsonStream::open(char bracket) {
    value();
    out_ += bracket;
    empty_.push_back(true);
}

void JsonStream::close(char bracket) {
    const bool was_empty = empty_.back();
    empty_.pop_back();
    if (!was_empty && pretty_) {
        out_ += '\n';
        out_.append(2 * empty_.size(), ' ');
    }
    out_ += bracket;
    gathered();
}

void JsonStream::key(std::string_view name) {
    value();
    support::json::append_string(out_, name);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void JsonStream::string(std::string_view text) {
    value();
    support::json::append_string(out_, text);
}

void JsonStream::number(double v) {
    value();
    support::json::append_double(out_, v);
}

void JsonStream::number(std::uint64_t v) {
    value();
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    out_.append(buffer, result.ptr);
}

void JsonStream::boolean(bool v) {
    value();
    out_ += v ? "true" : "false";
}

void JsonStream::record(const RecordTable& table, std::size_t at) {
    const RecordTable::Row& r = table.row(at);
    begin_object();
    key("sessionId");
    string(table.text(r.sessionId));
    key("project");
    string(table.text(r.project));
    key("projectName");
    string(table.text(r.projectName));
    key("model");
    string(table.text(r.model));
    key("provider");
    string(table.text(r.provider));
    if (r.hasSurface) {
        key("surface");
        string(table.text(r.surface));
    }
    if (r.hasAgentKind) {
        key("agentKind");
        string(table.text(r.agentKind));
    }
    key("cost");
    number(r.cost);
    key("costAvailable");
    boolean(r.costAvailable);
    key("inputTokens");
    number(r.inputTokens);
    key("cachedInputTokens");
    number(r.cachedInputTokens);
    key("outputTokens");
    number(r.outputTokens);
    key("reasoningOutputTokens");
    number(r.reasoningOutputTokens);
    key("totalTokens");
    number(r.totalTokens);
    key("timestamp");
    string(table.text(r.timestamp));
    key("date");
    string(table.text(r.date));
    key("sessionName");
    string(table.text(r.sessionName));
    end_object();
}

bool JsonStream::finish() {
    if (!out_.empty() && !failed_ && !flush_(out_)) failed_ = true;
    out_.clear();
    return !failed_;
}

}  // namespace orvane::cost
