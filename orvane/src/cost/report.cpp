#include "cost/report.hpp"

#include <algorithm>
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
