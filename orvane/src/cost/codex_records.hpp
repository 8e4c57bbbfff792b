#pragma once
// Codex usage as cost records: one per archived thread, date and model, priced with the Codex
// table. Built anew on every pass from the Codex archive, which keeps its own cache.

#include <vector>

#include "codex/archive.hpp"
#include "cost/record.hpp"

namespace orvane::cost {

// In listing order, each thread's token days in their order. Internal threads count nothing.
std::vector<SessionCostRecord> codex_cost_records(std::vector<codex::archive::CodexRolloutSnapshot> listing);

}  // namespace orvane::cost
