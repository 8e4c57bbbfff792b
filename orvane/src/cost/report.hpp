#pragma once
// The cost report: grand totals and rows per day, per project and per model, built from every
// record of one cost pass.

#include <cstdint>
#include <string>
#include <vector>

#include "cost/record.hpp"
#include "cost/record_table.hpp"
#include "support/json.hpp"

namespace orvane::cost {

struct DailyCost {
    std::string date;
    double cost = 0.0;
    // Newest first.
    std::vector<SessionCostRecord> sessions;
    bool operator==(const DailyCost&) const = default;
};

struct ProjectCost {
    std::string project;
    // Of the row's newest record.
    std::string projectName;
    double totalCost = 0.0;
    // Newest first; every record of the project.
    std::vector<SessionCostRecord> sessions;
    bool operator==(const ProjectCost&) const = default;
};

struct ModelCost {
    std::string model;
    std::string displayName;
    std::string provider;
    double cost = 0.0;
    // Share of the report's total cost, in percent; 0 when the total is 0.
    double percentage = 0.0;
    std::uint64_t totalTokens = 0;
    bool costAvailable = false;
    bool operator==(const ModelCost&) const = default;
};

struct CostData {
    double totalCost = 0.0;
    std::uint64_t totalTokens = 0;
    // Tokens of records that had no price.
    std::uint64_t unpricedTokens = 0;
    // Newest date first ("unknown" sorts before every date).
    std::vector<DailyCost> dailyCosts;
    // Most expensive first.
    std::vector<ProjectCost> projectCosts;
    // Most expensive first.
    std::vector<ModelCost> modelCosts;
    bool operator==(const CostData&) const = default;
};

// Every record lands once in a day row and once in a project row; model rows hold sums only.
CostData aggregate(std::vector<SessionCostRecord> records);

// The report in declaration order, records included.
support::json::OrderedValue to_ordered_json(const CostData& data);

// The report over records held in a table: the same totals and rows as aggregate gives, in the
// same order, the rows holding their records' positions instead of copies. The table's stand-ins
// count in the project rows only (their order, totals and names): the project rows are those of
// the whole pass that hold a record built or a tallied stand-in, in the whole pass's order, and
// the other rows and totals those of the records built. A project row holds its tallied
// stand-ins among its records, marked (`TALLIED`), and no other stand-in.
struct ReportIndex {
    // A position of a project's records with this bit is that of the table's stand-in
    // `at & ~TALLIED`, one that counts in rows (RecordTable::push_tally).
    static constexpr std::uint32_t TALLIED = 1u << 31;
    struct Day {
        std::string_view date;
        double cost = 0.0;
        std::vector<std::uint32_t> records;
    };
    struct Project {
        std::string_view project;
        std::string_view projectName;
        double totalCost = 0.0;
        std::vector<std::uint32_t> records;
    };
    double totalCost = 0.0;
    std::uint64_t totalTokens = 0;
    std::uint64_t unpricedTokens = 0;
    std::vector<Day> days;
    std::vector<Project> projects;
    std::vector<ModelCost> models;
};
ReportIndex index_report(const RecordTable& records);

// Writes the report as support::json::write writes to_ordered_json of aggregate's report over the
// same records, a piece at a time: of a table that holds no stand-in.
void write_report(const RecordTable& records, const ReportIndex& report, JsonStream& out);

}  // namespace orvane::cost
