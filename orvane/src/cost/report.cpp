#include "cost/report.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "cost/prices.hpp"

namespace orvane::cost {
namespace {

namespace json = support::json;

// Greatest timestamp text first; records of equal text keep their order.
void sort_newest_first(std::vector<SessionCostRecord>& records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const SessionCostRecord& a, const SessionCostRecord& b) { return a.timestamp > b.timestamp; });
}

// Groups copies of the records by a key, groups and members in order of first appearance.
template <class Key>
std::vector<std::vector<SessionCostRecord>> group_by(const std::vector<SessionCostRecord>& records, Key key) {
    std::vector<std::vector<SessionCostRecord>> groups;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& r : records) {
        const auto [it, added] = index.try_emplace(key(r), groups.size());
        if (added) groups.emplace_back();
        groups[it->second].push_back(r);
    }
    return groups;
}

// Eight bytes of a text from `from` on, zeros past its end, as a big-endian number: numbers in
// the order of the texts wherever they differ.
std::uint64_t word_at(std::string_view text, std::size_t from) {
    std::uint64_t word = 0;
    for (std::size_t i = from; i < from + 8; ++i) {
        word = word << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    }
    return word;
}

// Positions sorted by their timestamp texts, greatest first, equal texts in their order. The
// first sixteen bytes decide most comparisons without a look at the texts: a project of years
// holds thousands of records.
template <class Timestamp>
void sort_newest_first(std::vector<std::uint32_t>& positions, Timestamp timestamp) {
    struct Keyed {
        std::uint64_t high, low;
        std::uint32_t at;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(positions.size());
    for (const auto at : positions) {
        const std::string_view text = timestamp(at);
        keyed.push_back({word_at(text, 0), word_at(text, 8), at});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.high != b.high) return a.high > b.high;
        if (a.low != b.low) return a.low > b.low;
        return timestamp(a.at) > timestamp(b.at);
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) positions[i] = keyed[i].at;
}

double sum_costs(const std::vector<SessionCostRecord>& records) {
    double sum = 0.0;
    for (const auto& r : records) sum += r.cost;
    return sum;
}

}  // namespace

CostData aggregate(std::vector<SessionCostRecord> records) {
    CostData data;
    for (const auto& r : records) {
        data.totalCost += r.cost;
        data.totalTokens = add_saturating(data.totalTokens, r.totalTokens);
        if (!r.costAvailable) data.unpricedTokens = add_saturating(data.unpricedTokens, r.totalTokens);
    }

    for (auto& group : group_by(records, [](const SessionCostRecord& r) { return r.date; })) {
        sort_newest_first(group);
        DailyCost day;
        day.date = group.front().date;
        day.cost = sum_costs(group);
        day.sessions = std::move(group);
        data.dailyCosts.push_back(std::move(day));
    }
    std::sort(data.dailyCosts.begin(), data.dailyCosts.end(),
              [](const DailyCost& a, const DailyCost& b) { return a.date > b.date; });

    for (auto& group : group_by(records, [](const SessionCostRecord& r) { return r.project; })) {
        sort_newest_first(group);
        ProjectCost project;
        project.project = group.front().project;
        project.projectName = group.front().projectName;
        project.totalCost = sum_costs(group);
        project.sessions = std::move(group);
        data.projectCosts.push_back(std::move(project));
    }
    std::stable_sort(data.projectCosts.begin(), data.projectCosts.end(),
                     [](const ProjectCost& a, const ProjectCost& b) { return a.totalCost > b.totalCost; });

    std::unordered_map<std::string, std::size_t> model_index;
    for (const auto& r : records) {
        std::string key = r.provider;
        key.append(1, '\0').append(r.model);
        const auto [it, added] = model_index.try_emplace(std::move(key), data.modelCosts.size());
        if (added) {
            ModelCost row;
            row.model = r.model;
            row.displayName = model_display_name(r.model);
            row.provider = r.provider;
            data.modelCosts.push_back(std::move(row));
        }
        auto& row = data.modelCosts[it->second];
        row.cost += r.cost;
        row.totalTokens = add_saturating(row.totalTokens, r.totalTokens);
        row.costAvailable = row.costAvailable || r.costAvailable;
    }
    for (auto& row : data.modelCosts) {
        row.percentage = data.totalCost > 0.0 ? row.cost / data.totalCost * 100.0 : 0.0;
    }
    std::stable_sort(data.modelCosts.begin(), data.modelCosts.end(),
                     [](const ModelCost& a, const ModelCost& b) { return a.cost > b.cost; });
    return data;
}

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
            sort_newest_first(g, [&](std::uint32_t at) { return table.text(table.row(at).timestamp); });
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
        day.records = std::move(g);
        out.days.push_back(std::move(day));
    }
    std::sort(out.days.begin(), out.days.end(), [](const auto& a, const auto& b) { return a.date > b.date; });

    // The projects over the rows and the stand-ins in the pass's order (a stand-in after the rows
    // counted in its `before`); a stand-in's position is marked by the top bit.
    constexpr std::uint32_t STAND_IN = 1u << 31;
    const auto& stand_ins = table.stand_ins();
    const auto timestamp = [&](std::uint32_t at) {
        return table.text(at & STAND_IN ? stand_ins[at & ~STAND_IN].timestamp : table.row(at).timestamp);
    };
    std::vector<std::vector<std::uint32_t>> by_project;
    {
        std::unordered_map<std::string_view, std::size_t> index;
        const auto add = [&](RecordTable::Text project, std::uint32_t at) {
            const auto [it, added] = index.try_emplace(table.text(project), by_project.size());
            if (added) by_project.emplace_back();
            by_project[it->second].push_back(at);
        };
        std::size_t s = 0;
        for (std::size_t i = 0; i <= n; ++i) {
            for (; s < stand_ins.size() && stand_ins[s].before == i; ++s) {
                add(stand_ins[s].project, static_cast<std::uint32_t>(s) | STAND_IN);
            }
            if (i < n) add(table.row(i).project, static_cast<std::uint32_t>(i));
        }
    }
    for (auto& g : by_project) {
        sort_newest_first(g, timestamp);
        ReportIndex::Project project;
        const std::uint32_t newest = g.front();
        if (newest & STAND_IN) {
            project.project = table.text(stand_ins[newest & ~STAND_IN].project);
            project.projectName = table.text(stand_ins[newest & ~STAND_IN].projectName);
        } else {
            project.project = table.text(table.row(newest).project);
            project.projectName = table.text(table.row(newest).projectName);
        }
        for (const auto at : g) project.totalCost += at & STAND_IN ? stand_ins[at & ~STAND_IN].cost : table.row(at).cost;
        std::erase_if(g, [](std::uint32_t at) { return (at & STAND_IN) != 0; });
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
