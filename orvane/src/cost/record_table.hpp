#pragma once
// Cost records held compactly: a cache of years holds tens of thousands of them, and a pass that
// answers a small question must not pay for each as a full record. The texts of all records live
// in one pool; those with few distinct values (project, model, provider, date, ...) are stored once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <simdjson.h>
#include <tl/expected.hpp>

#include "cost/record.hpp"

namespace orvane::cost {

// What an answer (a listing, rows or a session's breakdown) does with a record of the cost cache,
// judged from the few fields of `RecordFields`: most records of a cache of years are never made
// whole for it.
enum class RecordUse : std::uint8_t {
    // Made whole, a row: the answer prints it or resolves a session among such records.
    Build,
    // A stand-in that also counts in rows by its date: its cost in the order of the records, its
    // tokens and number in its date's tally (`RecordTable::push_tally`).
    Tally,
    // A stand-in: it counts in the order of the report's projects only.
    StandIn,
    // Not held at all: nothing the answer prints depends on it.
    Skip,
};
struct RecordFields {
    std::string_view sessionId, project, provider, date;
};
using RecordUses = std::function<RecordUse(const RecordFields&)>;

class RecordTable {
public:
    // A text of the pool.
    struct Text {
        std::uint32_t at = 0;
        std::uint32_t size = 0;
    };
    // One record, its texts in the pool.
    struct Row {
        Text sessionId, project, projectName, model, provider, surface, agentKind, timestamp, date, sessionName;
        double cost = 0.0;
        std::uint64_t inputTokens = 0;
        std::uint64_t cachedInputTokens = 0;
        std::uint64_t outputTokens = 0;
        std::uint64_t reasoningOutputTokens = 0;
        std::uint64_t totalTokens = 0;
        bool costAvailable = false;
        bool hasSurface = false;
        bool hasAgentKind = false;
    };
    // A record an answer leaves out, held for what orders the report's projects only: its
    // project, time and cost, and the number of rows before it in the pass's order. A cache of
    // years holds tens of thousands, so each is small: its project pair is stored once for all,
    // and a time of the usual form ("2026-12-01T10:00:00.000Z") is packed into its own word.
    struct StandIn {
        std::uint64_t time = 0;  // read with stand_in_time
        double cost = 0.0;
        std::uint32_t project = 0;  // read with stand_in_project
        std::uint32_t before = 0;
    };
    struct Project {
        Text project, projectName;
    };
    // What the tallied stand-ins of one date text add to its row: their tokens (added, stopping
    // at the top) and their number; their costs are added in the order of the records.
    struct Tally {
        Text date;
        std::uint64_t tokens = 0;
        std::uint32_t count = 0;
    };
    static constexpr std::uint32_t NO_TALLY = UINT32_MAX;
    // Room for a stand-in's time made as text.
    using TimeRoom = std::array<char, 24>;
    static constexpr std::uint64_t PACKED_TIME = std::uint64_t{1} << 63;

    // The records one at a time, as full records (made when reached).
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = SessionCostRecord;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = SessionCostRecord;
        Iterator(const RecordTable* table, std::size_t at) : table_(table), at_(at) {}
        SessionCostRecord operator*() const { return table_->record(at_); }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const Iterator& other) const { return at_ == other.at_; }

    private:
        const RecordTable* table_;
        std::size_t at_;
    };

    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    const Row& row(std::size_t at) const { return rows_[at]; }
    std::string_view text(Text t) const { return std::string_view(pool_.data() + t.at, t.size); }

    // The record at `at`, made whole.
    SessionCostRecord record(std::size_t at) const;
    SessionCostRecord operator[](std::size_t at) const { return record(at); }
    SessionCostRecord front() const { return record(0); }
    SessionCostRecord back() const { return record(rows_.size() - 1); }
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, rows_.size()); }
    std::vector<SessionCostRecord> records() const;

    void push_back(const SessionCostRecord& record);
    // Reads one record under the rules of read_record and adds it; the table is unchanged on failure.
    tl::expected<void, std::string> push_back(simdjson::dom::element value);
    // A stand-in for a record that is not built, after the first `before` rows (at least the
    // rows there are now: the rows of records read before it may not be added yet).
    void push_stand_in(std::string_view project, std::string_view projectName, std::string_view timestamp,
                       double cost, std::size_t before);
    // A stand-in that counts in rows by `date`, with its tokens (RecordUse::Tally).
    void push_tally(std::string_view project, std::string_view projectName, std::string_view timestamp, double cost,
                    std::size_t before, std::string_view date, std::uint64_t tokens);
    const std::vector<StandIn>& stand_ins() const { return stand_ins_; }
    // The tally (of `tallies()`) the stand-in at `s` counts in, or NO_TALLY.
    std::uint32_t stand_in_tally(std::size_t s) const {
        return s < stand_in_tallies_.size() ? stand_in_tallies_[s] : NO_TALLY;
    }
    const std::vector<Tally>& tallies() const { return tallies_; }
    const Project& stand_in_project(const StandIn& s) const { return stand_in_projects_[s.project]; }
    // The stand-in's timestamp, made in `room` when it was packed.
    std::string_view stand_in_time(const StandIn& s, TimeRoom& room) const;
    // The same as a number when it was packed, else 0: packed times compare as their texts do.
    static std::uint64_t packed_time(const StandIn& s) { return (s.time & PACKED_TIME) != 0 ? s.time : 0; }
    // Appends every record of `other`.
    void append(const RecordTable& other);
    template <class Keep>
    void keep_if(Keep keep) {
        std::erase_if(rows_, [&](const Row& r) { return !keep(r); });
    }
    // Room for about this many bytes of text before the pool grows.
    void reserve_text(std::size_t bytes);
    // Room for about this many records before the rows are moved to a larger block.
    void reserve_rows(std::size_t count);
    void reserve_stand_ins(std::size_t count) { stand_ins_.reserve(count); }

    bool operator==(const RecordTable& other) const;

private:
    // Adds a text to the pool.
    Text keep(std::string_view text);
    // The same, stored once for all records that hold it.
    Text shared(std::string_view text);

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::string pool_;
    std::unordered_map<std::string, Text, Hash, std::equal_to<>> shared_;
    std::vector<Row> rows_;
    std::vector<StandIn> stand_ins_;
    // The stand-ins whose pages were asked for ahead, in the block they were asked for in.
    const StandIn* prepared_block_ = nullptr;
    std::size_t prepared_ = 0;
    std::vector<Project> stand_in_projects_;
    // The stand-ins' project pairs and the tallies' dates by the hash of their texts, in open
    // addressing (a slot holds an item's number plus one, 0 when free): each stand-in looks its
    // pair up, and each tallied one its date.
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t item = 0;
    };
    // The number of the item of `hash` that `same` accepts, or of the one `add` adds (given
    // `count` items so far).
    template <class Same, class Add>
    static std::uint32_t find_or_add(std::vector<Slot>& slots, std::size_t count, std::uint64_t hash, Same same, Add add);
    std::uint32_t stand_in_pair(std::string_view project, std::string_view projectName);
    std::vector<Slot> pair_slots_;
    std::vector<Tally> tallies_;
    std::vector<Slot> tally_slots_;
    // Each tally's date as two words (see push_tally), and the tally used last.
    using TallyKey = std::pair<std::uint64_t, std::uint64_t>;
    std::vector<TallyKey> tally_keys_;
    std::uint32_t last_tally_ = NO_TALLY;
    // Each stand-in's tally, once any stand-in is tallied (NO_TALLY for those that are not).
    std::vector<std::uint32_t> stand_in_tallies_;
    // The stand-ins' times that are not packed.
    std::vector<Text> stand_in_times_;
};

// Writes JSON a piece at a time as support::json::write would write the whole value, handing the
// text gathered so far to `flush` whenever it reaches about a megabyte, and the rest at `finish`:
// a large document is never held whole, nor a value tree of it.
class JsonStream {
public:
    using Flush = std::function<bool(std::string_view)>;
    JsonStream(bool pretty, Flush flush) : pretty_(pretty), flush_(std::move(flush)) { out_.reserve(CHUNK + 4096); }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // The next value is this member's.
    void key(std::string_view name);
    void string(std::string_view text);
    void number(double value);
    void number(std::uint64_t value);
    void boolean(bool value);
    // One record, its keys in declaration order.
    void record(const RecordTable& table, std::size_t at);

    // Hands over what is left; false when any flush failed.
    bool finish();

private:
    static constexpr std::size_t CHUNK = 1 << 20;
    void open(char bracket);
    void close(char bracket);
    void value();
    void gathered();

    bool pretty_;
    Flush flush_;
    bool failed_ = false;
    std::string out_;
    // Per open container: whether it has no element yet.
    std::vector<bool> empty_;
    bool after_key_ = false;
};

}  // namespace orvane::cost
