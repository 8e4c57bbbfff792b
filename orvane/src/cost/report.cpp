/*
 * Turns the cost records of one pass into totals and rows per day, project and model, and into
 * JSON, along two parallel paths. One copies records into the rows (aggregate, then
 * to_ordered_json); the other keeps positions into a RecordTable (index_report, then
 * write_report). Both group in order of first appearance, sort each group newest first, add up its
 * costs, then order the groups. The two paths must agree on rows, order and JSON keys, so a change
 * to one usually needs its twin in the other.
 */
#include "cost/report.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "cost/prices.hpp"
#include "cost/word.hpp"

namespace orvane::cost {
namespace {

namespace json = support::json;

// Greatest timestamp text first; records of equal text keep their order.
void sort_newest_first(std::vector<SessionCostRecord>& records) {
    // Comparing text puts times in order as long as the timestamps share one format; an empty
    // timestamp goes last. The comparison must stay strict, as std::stable_sort requires.
    std::stable_sort(records.begin(), records.end(),
                     [](const SessionCostRecord& a, const SessionCostRecord& b) { return a.timestamp > b.timestamp; });
}

// Groups copies of the records by a key, groups and members in order of first appearance.
template <class Key>
std::vector<std::vector<SessionCostRecord>> group_by(const std::vector<SessionCostRecord>& records, Key key) {
    // The map holds places in `groups`, not pointers, so they stay valid when the vector grows.
    // Keys a, b, a give two groups: the first holds records 0 and 2, the second record 1.
    std::vector<std::vector<SessionCostRecord>> groups;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& r : records) {
        // The size before insertion is the number the next new group will get; for a key already
        // present it is ignored and the stored number is used.
        const auto [it, added] = index.try_emplace(key(r), groups.size());
        if (added) groups.emplace_back();
        groups[it->second].push_back(r);
    }
    return groups;
}

// Eight bytes of a text from `from` on, zeros past its end, as a big-endian number: numbers in
// the order of the texts wherever they differ.
std::uint64_t word_at(std::string_view text, std::size_t from) {
    // Putting the first character in the highest byte makes integer order match byte order: "ab"
    // gives 0x6162000000000000, which is greater than the word of "aa" and less than that of "b".
    std::uint64_t word = 0;
    // With eight bytes available they are loaded at once, and swapped on a little-endian machine
    // so that the first character weighs most. Shorter tails go through the loop, which never
    // reads past the end.
    if (from + 8 <= text.size()) {
        word = load_word(text.data() + from);
        return std::endian::native == std::endian::little ? __builtin_bswap64(word) : word;
    }
    for (std::size_t i = from; i < from + 8; ++i) {
        word = word << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    }
    return word;
}

// Positions sorted by their timestamp texts, greatest first, equal texts in their order;
// `timestamp(at, room)` gives a position's text, made in `room` if need be, and `packed(at)` the
// number of a packed stand-in's time, else 0. A project of years holds thousands of records:
// their texts are looked at once each.
template <class Timestamp, class Packed>
void sort_newest_first(std::vector<std::uint32_t>& positions, Timestamp timestamp, Packed packed) {
    // Texts by their first 24 bytes as numbers, which decide every comparison of texts no longer
    // than that (the usual "2026-12-01T10:00:00.000Z"): where those agree, the longer text is the
    // greater, as its extra bytes are zeros. Packed times by their numbers; a packed time and a
    // text by their texts.
    constexpr std::size_t KEYED = 24;
    // Stored in `size` to mark a packed time. Text sizes are capped at 25 below, so no text can be
    // mistaken for one.
    constexpr std::uint32_t PACKED = UINT32_MAX;
    struct Keyed {
        std::uint64_t word[3];
        std::uint32_t at, size;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(positions.size());
    // Two rooms, because a comparison may need two texts made at once: with a single one, the
    // second text could overwrite the first while its view is still in use.
    RecordTable::TimeRoom room, other;
    for (const auto at : positions) {
        // Zero means there is no packed time, so such a position takes the text path below.
        if (const std::uint64_t number = packed(at)) {
            keyed.push_back({{number, 0, 0}, at, PACKED});
            continue;
        }
        // Only the three words and the capped length are kept from this view, so the next position
        // can reuse the room.
        const std::string_view text = timestamp(at, room);
        // The cap of 25 only records that a text is longer than the words cover. A 24-byte text
        // keeps 24 and is decided by its words; a 30-byte one gets 25 and may need its full text.
        keyed.push_back({{word_at(text, 0), word_at(text, 8), word_at(text, 16)},
                         at,
                         static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), KEYED + 1))});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.size == PACKED && b.size == PACKED) return a.word[0] > b.word[0];
        if (a.size != PACKED && b.size != PACKED) {
            for (std::size_t i = 0; i < 3; ++i) {
                if (a.word[i] != b.word[i]) return a.word[i] > b.word[i];
            }
            // If either text is longer than 24 bytes, equal words prove nothing about the rest, so
            // control falls through to the full comparison.
            if (a.size <= KEYED && b.size <= KEYED) return a.size > b.size;
        }
        return timestamp(a.at, room) > timestamp(b.at, other);
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) positions[i] = keyed[i].at;
}

// Floating-point addition depends on order in its last bits. Callers sort the group first, and
// index_report adds in the same sorted order, so both reports can give identical sums.
double sum_costs(const std::vector<SessionCostRecord>& records) {
    double sum = 0.0;
    for (const auto& r : records) sum += r.cost;
    return sum;
}

}  // namespace

// Takes the records by value but only reads them: each grouping makes its own copies, so a record
// ends up stored under both its day and its project.
CostData aggregate(std::vector<SessionCostRecord> records) {
    CostData data;
    for (const auto& r : records) {
        data.totalCost += r.cost;
        data.totalTokens = add_saturating(data.totalTokens, r.totalTokens);
        if (!r.costAvailable) data.unpricedTokens = add_saturating(data.unpricedTokens, r.totalTokens);
    }

    for (auto& group : group_by(records, [](const SessionCostRecord& r) { return r.date; })) {
        // Sorting comes before the sum and before front() is read, and the move comes last because
        // it empties the group. No group is empty, since one is created only for a record that
        // joins it.
        sort_newest_first(group);
        DailyCost day;
        day.date = group.front().date;
        day.cost = sum_costs(group);
        day.sessions = std::move(group);
        data.dailyCosts.push_back(std::move(day));
    }
    // A plain sort is enough here: each date has one group, so no two rows tie.
    std::sort(data.dailyCosts.begin(), data.dailyCosts.end(),
              [](const DailyCost& a, const DailyCost& b) { return a.date > b.date; });

    for (auto& group : group_by(records, [](const SessionCostRecord& r) { return r.project; })) {
        sort_newest_first(group);
        ProjectCost project;
        project.project = group.front().project;
        // Records of one project may carry different names; the newest one decides.
        project.projectName = group.front().projectName;
        project.totalCost = sum_costs(group);
        project.sessions = std::move(group);
        data.projectCosts.push_back(std::move(project));
    }
    // Projects of equal cost keep the order in which they first appeared in the input, not an
    // order by name.
    std::stable_sort(data.projectCosts.begin(), data.projectCosts.end(),
                     [](const ProjectCost& a, const ProjectCost& b) { return a.totalCost > b.totalCost; });

    std::unordered_map<std::string, std::size_t> model_index;
    for (const auto& r : records) {
        std::string key = r.provider;
        // The zero byte keeps the pair apart: without it, provider "ab" with model "c" and
        // provider "a" with model "bc" would share a row.
        key.append(1, '\0').append(r.model);
        const auto [it, added] = model_index.try_emplace(std::move(key), data.modelCosts.size());
        if (added) {
            ModelCost row;
            row.model = r.model;
            row.displayName = model_display_name(r.model);
            row.provider = r.provider;
            data.modelCosts.push_back(std::move(row));
        }
        // Looked up after the push_back, which may move the whole vector and would leave an
        // earlier reference dangling.
        auto& row = data.modelCosts[it->second];
        row.cost += r.cost;
        row.totalTokens = add_saturating(row.totalTokens, r.totalTokens);
        // One priced record is enough to mark the row as priced, even if others of the same model
        // had no price.
        row.costAvailable = row.costAvailable || r.costAvailable;
    }
    // Shares need the final total, so they wait until all records are counted: a row costing 1 in
    // a total of 4 gets 25.
    for (auto& row : data.modelCosts) {
        row.percentage = data.totalCost > 0.0 ? row.cost / data.totalCost * 100.0 : 0.0;
    }
    std::stable_sort(data.modelCosts.begin(), data.modelCosts.end(),
                     [](const ModelCost& a, const ModelCost& b) { return a.cost > b.cost; });
    return data;
}

// The day and project rows hold views of the table's texts and positions into its rows, so the
// table must outlive the report and keep its rows in place.
ReportIndex index_report(const RecordTable& table) {
    ReportIndex out;
    const std::size_t n = table.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& r = table.row(i);
        out.totalCost += r.cost;
        out.totalTokens = add_saturating(out.totalTokens, r.totalTokens);
        if (!r.costAvailable) out.unpricedTokens = add_saturating(out.unpricedTokens, r.totalTokens);
    }
    // Groups of positions by a key text, groups and members in order of first appearance, each
    // sorted newest first (stable, as aggregate sorts its copies).
    const auto groups = [&](auto key) {
        std::vector<std::vector<std::uint32_t>> out_groups;
        std::unordered_map<std::string_view, std::size_t> index;
        for (std::size_t i = 0; i < n; ++i) {
            const auto [it, added] = index.try_emplace(table.text(key(table.row(i))), out_groups.size());
            if (added) out_groups.emplace_back();
            out_groups[it->second].push_back(static_cast<std::uint32_t>(i));
        }
        for (auto& g : out_groups) {
            // These groups hold rows only, so the packed number is always 0 and every time is
            // compared as text.
            sort_newest_first(
                g, [&](std::uint32_t at, RecordTable::TimeRoom&) { return table.text(table.row(at).timestamp); },
                [](std::uint32_t) { return std::uint64_t{0}; });
        }
        return out_groups;
    };
    const auto sum = [&](const std::vector<std::uint32_t>& g) {
        double total = 0.0;
        for (const auto i : g) total += table.row(i).cost;
        return total;
    };

    for (auto& g : groups([](const RecordTable::Row& r) { return r.date; })) {
        ReportIndex::Day day;
        day.date = table.text(table.row(g.front()).date);
        day.cost = sum(g);
        // Moving the positions empties the group, so the date and the sum are taken before this.
        day.records = std::move(g);
        out.days.push_back(std::move(day));
    }
    std::sort(out.days.begin(), out.days.end(), [](const auto& a, const auto& b) { return a.date > b.date; });

    // The projects over the rows and the stand-ins in the pass's order (a stand-in after the rows
    // counted in its `before`); a stand-in's position is marked by the top bit.
    constexpr std::uint32_t STAND_IN = ReportIndex::TALLIED;
    // A row, or a stand-in that counts in rows: what a project row shows.
    const auto shown = [&](std::uint32_t at) {
        // The tally is looked up only when the top bit is set; the mask must come off first, or
        // the index would be far out of range.
        return (at & STAND_IN) == 0 || table.stand_in_tally(at & ~STAND_IN) != RecordTable::NO_TALLY;
    };
    const auto& stand_ins = table.stand_ins();
    const auto timestamp = [&](std::uint32_t at, RecordTable::TimeRoom& room) {
        return at & STAND_IN ? table.stand_in_time(stand_ins[at & ~STAND_IN], room)
                             : table.text(table.row(at).timestamp);
    };
    std::vector<std::vector<std::uint32_t>> by_project;
    {
        std::unordered_map<std::string_view, std::size_t> index;
        const auto group = [&](std::string_view project) {
            const auto [it, added] = index.try_emplace(project, by_project.size());
            if (added) by_project.emplace_back();
            return it->second;
        };
        // The group of each stand-in project pair, once found: most records are stand-ins.
        constexpr std::size_t NONE = SIZE_MAX;
        std::vector<std::size_t> pair_group;
        // Each position with its group, in the pass's order: counted first, then placed.
        const auto each = [&](auto take) {
            std::size_t s = 0;
            for (std::size_t i = 0; i <= n; ++i) {
                for (; s < stand_ins.size() && stand_ins[s].before == i; ++s) {
                    const std::uint32_t pair = stand_ins[s].project;
                    if (pair >= pair_group.size()) pair_group.resize(pair + 1, NONE);
                    if (pair_group[pair] == NONE) {
                        // Grouping is by the project text, so pairs that differ only in project
                        // name join the same group, as do rows of that project.
                        pair_group[pair] = group(table.text(table.stand_in_project(stand_ins[s]).project));
                    }
                    take(pair_group[pair], static_cast<std::uint32_t>(s) | STAND_IN);
                }
                if (i < n) take(group(table.text(table.row(i).project)), static_cast<std::uint32_t>(i));
            }
        };
        // A project of untallied stand-ins only has nothing to show, and what orders the others
        // does not depend on it: its records are neither placed nor sorted (an answer over years
        // leaves out most projects whole).
        std::vector<std::uint32_t> sizes, rows;
        // Both walks give the same group numbers, because `index` and `pair_group` keep their
        // entries between them. A new group gets the next free number, so the counts grow by one
        // at a time.
        each([&](std::size_t g, std::uint32_t at) {
            if (g >= sizes.size()) sizes.resize(g + 1, 0), rows.resize(g + 1, 0);
            ++sizes[g];
            rows[g] += shown(at);
        });
        for (std::size_t g = 0; g < sizes.size(); ++g) {
            if (rows[g] > 0) by_project[g].reserve(sizes[g]);
        }
        each([&](std::size_t g, std::uint32_t at) {
            if (rows[g] > 0) by_project[g].push_back(at);
        });
    }
    for (auto& g : by_project) {
        // Left empty above because nothing in it is shown; skipping it also keeps front() below
        // valid.
        if (g.empty()) continue;
        sort_newest_first(g, timestamp, [&](std::uint32_t at) {
            return at & STAND_IN ? RecordTable::packed_time(stand_ins[at & ~STAND_IN]) : std::uint64_t{0};
        });
        ReportIndex::Project project;
        const std::uint32_t newest = g.front();
        if (newest & STAND_IN) {
            const auto& pair = table.stand_in_project(stand_ins[newest & ~STAND_IN]);
            project.project = table.text(pair.project);
            project.projectName = table.text(pair.projectName);
        } else {
            project.project = table.text(table.row(newest).project);
            project.projectName = table.text(table.row(newest).projectName);
        }
        for (const auto at : g) project.totalCost += at & STAND_IN ? stand_ins[at & ~STAND_IN].cost : table.row(at).cost;
        std::erase_if(g, [&](std::uint32_t at) { return !shown(at); });
        project.records = std::move(g);
        out.projects.push_back(std::move(project));
    }
    std::stable_sort(out.projects.begin(), out.projects.end(),
                     [](const auto& a, const auto& b) { return a.totalCost > b.totalCost; });

    std::unordered_map<std::string, std::size_t> model_index;
    std::string key;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& r = table.row(i);
        key.assign(table.text(r.provider)).append(1, '\0').append(table.text(r.model));
        // Passed as an lvalue so that `key` stays intact and its buffer serves the next row; the
        // map makes its own copy when it inserts.
        const auto [it, added] = model_index.try_emplace(key, out.models.size());
        if (added) {
            ModelCost row;
            row.model = table.text(r.model);
            row.displayName = model_display_name(row.model);
            row.provider = table.text(r.provider);
            out.models.push_back(std::move(row));
        }
        auto& row = out.models[it->second];
        row.cost += r.cost;
        row.totalTokens = add_saturating(row.totalTokens, r.totalTokens);
        row.costAvailable = row.costAvailable || r.costAvailable;
    }
    for (auto& row : out.models) row.percentage = out.totalCost > 0.0 ? row.cost / out.totalCost * 100.0 : 0.0;
    std::stable_sort(out.models.begin(), out.models.end(), [](const ModelCost& a, const ModelCost& b) { return a.cost > b.cost; });
    return out;
}

void write_report(const RecordTable& table, const ReportIndex& report, JsonStream& out) {
    const auto records = [&](const std::vector<std::uint32_t>& positions) {
        out.begin_array();
        for (const auto i : positions) out.record(table, i);
        out.end_array();
    };
    // The keys must follow the same order as in to_ordered_json, since both are meant to produce
    // the same text. Each begin needs its matching end, also for empty lists, which still appear
    // as arrays.
    out.begin_object();
    out.key("totalCost");
    out.number(report.totalCost);
    out.key("totalTokens");
    out.number(report.totalTokens);
    out.key("unpricedTokens");
    out.number(report.unpricedTokens);
    out.key("dailyCosts");
    out.begin_array();
    for (const auto& d : report.days) {
        out.begin_object();
        out.key("date");
        out.string(d.date);
        out.key("cost");
        out.number(d.cost);
        out.key("sessions");
        records(d.records);
        out.end_object();
    }
    out.end_array();
    out.key("projectCosts");
    out.begin_array();
    for (const auto& p : report.projects) {
        out.begin_object();
        out.key("project");
        out.string(p.project);
        out.key("projectName");
        out.string(p.projectName);
        out.key("totalCost");
        out.number(p.totalCost);
        out.key("sessions");
        records(p.records);
        out.end_object();
    }
    out.end_array();
    out.key("modelCosts");
    out.begin_array();
    for (const auto& m : report.models) {
        out.begin_object();
        out.key("model");
        out.string(m.model);
        out.key("displayName");
        out.string(m.displayName);
        out.key("provider");
        out.string(m.provider);
        out.key("cost");
        out.number(m.cost);
        out.key("percentage");
        out.number(m.percentage);
        out.key("totalTokens");
        out.number(m.totalTokens);
        out.key("costAvailable");
        out.boolean(m.costAvailable);
        out.end_object();
    }
    out.end_array();
    out.end_object();
}

// Builds the whole report in memory, where write_report streams it. A key added, renamed or moved
// here needs the same change there.
json::OrderedValue to_ordered_json(const CostData& data) {
    const auto records = [](const std::vector<SessionCostRecord>& sessions) {
        json::OrderedValue out = json::OrderedValue::array();
        for (const auto& r : sessions) out.push_back(to_ordered_json(r));
        return out;
    };
    json::OrderedValue daily = json::OrderedValue::array();
    for (const auto& d : data.dailyCosts) {
        json::OrderedValue row = json::OrderedValue::object();
        row["date"] = d.date;
        row["cost"] = d.cost;
        row["sessions"] = records(d.sessions);
        daily.push_back(std::move(row));
    }
    json::OrderedValue projects = json::OrderedValue::array();
    for (const auto& p : data.projectCosts) {
        json::OrderedValue row = json::OrderedValue::object();
        row["project"] = p.project;
        row["projectName"] = p.projectName;
        row["totalCost"] = p.totalCost;
        row["sessions"] = records(p.sessions);
        projects.push_back(std::move(row));
    }
    json::OrderedValue models = json::OrderedValue::array();
    for (const auto& m : data.modelCosts) {
        json::OrderedValue row = json::OrderedValue::object();
        row["model"] = m.model;
        row["displayName"] = m.displayName;
        row["provider"] = m.provider;
        row["cost"] = m.cost;
        row["percentage"] = m.percentage;
        row["totalTokens"] = m.totalTokens;
        row["costAvailable"] = m.costAvailable;
        models.push_back(std::move(row));
    }
    // The three lists are built first and moved in, which avoids copying every record's JSON
    // again; the order of these assignments sets the order of the keys.
    json::OrderedValue out = json::OrderedValue::object();
    out["totalCost"] = data.totalCost;
    out["totalTokens"] = data.totalTokens;
    out["unpricedTokens"] = data.unpricedTokens;
    out["dailyCosts"] = std::move(daily);
    out["projectCosts"] = std::move(projects);
    out["modelCosts"] = std::move(models);
    return out;
}

}  // namespace orvane::cost
