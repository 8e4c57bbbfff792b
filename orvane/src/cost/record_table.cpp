#include "cost/record_table.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "cost/word.hpp"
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

// A hash of a text, its size first, eight bytes at a step (the last step the last eight bytes).
std::uint64_t text_hash(std::string_view text) {
    constexpr std::uint64_t K = 0x9E3779B97F4A7C15u;
    std::uint64_t hash = text.size() * K;
    const auto mix = [&](std::uint64_t word) {
        hash = (hash ^ word) * K;
        hash ^= hash >> 29;
    };
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) mix(load_word(p + i));
        mix(load_word(p + n - 8));
    } else {
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < n; ++i) word = word << 8 | static_cast<unsigned char>(p[i]);
        mix(word);
    }
    return hash ^ (hash >> 32);
}

// The usual form of a record's time, its digits as zeros. Its 17 digits read as one number,
// below 2^57, with the top bit set: a packed time. Texts of one form compare as their numbers.
constexpr std::string_view TIME_FORM = "0000-00-00T00:00:00.000Z";
static_assert(TIME_FORM.size() == std::tuple_size_v<RecordTable::TimeRoom>);

// The time packed, or 0 when it is not of the usual form. Each of its three words is checked at
// once: the separators as they must be, and every digit place a byte from '0' to '9'.
std::uint64_t pack_time(std::string_view time) {
    if constexpr (std::endian::native != std::endian::little) return 0;
    if (time.size() != TIME_FORM.size()) return 0;
    // The places of the digits in each word, and their bytes less '0'.
    constexpr auto digit_bytes = [](std::size_t w) {
        std::uint64_t out = 0;
        for (std::size_t b = 0; b < 8; ++b) {
            if (TIME_FORM[8 * w + b] == '0') out |= std::uint64_t{0xFF} << (8 * b);
        }
        return out;
    };
    std::uint64_t v[3];
    for (std::size_t w = 0; w < 3; ++w) {
        const std::uint64_t digits = digit_bytes(w);
        v[w] = load_word(time.data() + 8 * w) ^ load_word(TIME_FORM.data() + 8 * w);
        // Below 10 in every digit place: no high nibble, and none after adding 6.
        if ((v[w] & ~(digits & 0x0F0F0F0F0F0F0F0Fu)) != 0 ||
            ((v[w] + (digits & 0x0606060606060606u)) & 0xF0F0F0F0F0F0F0F0u) != 0) {
            return 0;
        }
    }
    // Two digits from bytes `b` and `b + 1` of a word.
    const auto two = [](std::uint64_t word, unsigned b) {
        return (word >> (8 * b) & 0xF) * 10 + (word >> (8 * b + 8) & 0xF);
    };
    // "YYYY-MM-" "DDTHH:MM" ":SS.mmmZ"
    std::uint64_t n = two(v[0], 0) * 100 + two(v[0], 2);
    n = n * 100 + two(v[0], 5);
    n = n * 100 + two(v[1], 0);
    n = n * 100 + two(v[1], 3);
    n = n * 100 + two(v[1], 6);
    n = n * 100 + two(v[2], 1);
    n = n * 100 + two(v[2], 4);
    n = n * 10 + (v[2] >> 48 & 0xF);
    return n | RecordTable::PACKED_TIME;
}

// Asks for the whole pages of a block that is about to be written to be made at once (Linux
// 5.14 on): one call instead of a fault for each 4 KiB page, which on a virtual machine costs
// more than the page itself. A refusal changes nothing but the speed.
void populate(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t PAGE = 4096;
    const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(PAGE - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(PAGE - 1);
#ifdef MADV_POPULATE_WRITE
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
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
    const std::uint32_t pair = stand_in_pair(project, projectName);
    std::uint64_t time = pack_time(timestamp);
    if (time == 0) {
        time = stand_in_times_.size();
        stand_in_times_.push_back(keep(timestamp));
    }
    stand_ins_.push_back({time, cost, pair, static_cast<std::uint32_t>(before)});
    if (!stand_in_tallies_.empty()) stand_in_tallies_.push_back(NO_TALLY);
    // A cache of years makes tens of thousands: their pages are asked for 64 KiB ahead.
    if (stand_ins_.data() != prepared_block_) {
        prepared_block_ = stand_ins_.data();
        prepared_ = stand_ins_.size();
    }
    if (stand_ins_.size() >= prepared_) {
        const std::size_t upto = std::min(stand_ins_.capacity(), stand_ins_.size() + (64 << 10) / sizeof(StandIn));
        populate(stand_ins_.data() + stand_ins_.size(), (upto - stand_ins_.size()) * sizeof(StandIn));
        prepared_ = upto;
    }
}

void RecordTable::push_tally(std::string_view project, std::string_view projectName, std::string_view timestamp,
                             double cost, std::size_t before, std::string_view date, std::uint64_t tokens) {
    push_stand_in(project, projectName, timestamp, cost, before);
    // A date of under 16 bytes (the usual "2026-12-01") is known by its bytes and size in two
    // words, compared and hashed as numbers; the one before is tried first, as a session's
    // records lie together.
    TallyKey key{~std::uint64_t{0}, ~std::uint64_t{0}};
    if (date.size() == 10) {
        std::uint16_t last = 0;
        std::memcpy(&last, date.data() + 8, sizeof last);
        key = {load_word(date.data()), last | std::uint64_t{10} << 56};
    } else if (date.size() < 16) {
        char bytes[16] = {};
        std::memcpy(bytes, date.data(), date.size());
        bytes[15] = static_cast<char>(date.size());
        key = {load_word(bytes), load_word(bytes + 8)};
    }
    std::uint32_t tally = last_tally_;
    if (tally == NO_TALLY || tally_keys_[tally] != key || key.first == ~std::uint64_t{0}) {
        const std::uint64_t hash = key.first != ~std::uint64_t{0}
                                       ? ((key.first ^ (key.second * 0x9E3779B97F4A7C15u)) * 0xC2B2AE3D27D4EB4Fu) >> 7
                                       : text_hash(date);
        tally = find_or_add(
            tally_slots_, tallies_.size(), hash,
            [&](std::uint32_t t) {
                return tally_keys_[t] == key && (key.first != ~std::uint64_t{0} || text(tallies_[t].date) == date);
            },
            [&] {
                tallies_.push_back({shared(date)});
                tally_keys_.push_back(key);
            });
        last_tally_ = tally;
    }
    if (stand_in_tallies_.size() < stand_ins_.size()) {
        // The first: every stand-in before it counts in no tally.
        stand_in_tallies_.reserve(stand_ins_.capacity());
        stand_in_tallies_.resize(stand_ins_.size(), NO_TALLY);
    }
    stand_in_tallies_.back() = tally;
    Tally& t = tallies_[tally];
    t.tokens = add_saturating(t.tokens, tokens);
    ++t.count;
}

template <class Same, class Add>
std::uint32_t RecordTable::find_or_add(std::vector<Slot>& slots, std::size_t count, std::uint64_t hash, Same same,
                                       Add add) {
    if (slots.size() < 2 * (count + 1)) {
        std::vector<Slot> bigger(std::max<std::size_t>(64, 2 * slots.size()));
        for (const auto& slot : slots) {
            if (slot.item == 0) continue;
            std::size_t i = slot.hash & (bigger.size() - 1);
            while (bigger[i].item != 0) i = (i + 1) & (bigger.size() - 1);
            bigger[i] = slot;
        }
        slots = std::move(bigger);
    }
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = slots[i];
        if (slot.item == 0) {
            add();
            slot = {hash, static_cast<std::uint32_t>(count + 1)};
            return static_cast<std::uint32_t>(count);
        }
        if (slot.hash == hash && same(slot.item - 1)) return slot.item - 1;
    }
}

std::uint32_t RecordTable::stand_in_pair(std::string_view project, std::string_view projectName) {
    // Each text hashed apart (the two run side by side), then joined.
    const std::uint64_t hash = text_hash(project) * 0xC2B2AE3D27D4EB4Fu ^ text_hash(projectName);
    return find_or_add(
        pair_slots_, stand_in_projects_.size(), hash,
        [&](std::uint32_t pair) {
            const Project& held = stand_in_projects_[pair];
            return text(held.project) == project && text(held.projectName) == projectName;
        },
        [&] { stand_in_projects_.push_back({shared(project), shared(projectName)}); });
}

std::string_view RecordTable::stand_in_time(const StandIn& s, TimeRoom& room) const {
    if ((s.time & PACKED_TIME) == 0) return text(stand_in_times_[s.time]);
    // Two digits at a step, from the last: a table of "00" to "99".
    static constexpr auto PAIRS = [] {
        std::array<char, 200> out{};
        for (int i = 0; i < 100; ++i) {
            out[2 * i] = static_cast<char>('0' + i / 10);
            out[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
        return out;
    }();
    std::uint64_t digits = s.time & ~PACKED_TIME;
    std::memcpy(room.data(), TIME_FORM.data(), room.size());
    const auto put = [&](std::size_t at) {
        std::memcpy(room.data() + at, PAIRS.data() + 2 * (digits % 100), 2);
        digits /= 100;
    };
    room[22] = static_cast<char>('0' + digits % 10);  // the last digit of the milliseconds
    digits /= 10;
    put(20), put(17), put(14), put(11), put(8), put(5), put(2), put(0);
    return std::string_view(room.data(), room.size());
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
