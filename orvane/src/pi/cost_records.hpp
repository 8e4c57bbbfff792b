#pragma once
// Pi's usage as cost records: Pi states each assistant message's token counts and cost itself, so
// nothing here prices; the messages are summed per session and UTC day.

#include <filesystem>
#include <vector>

#include "cost/record.hpp"

namespace orvane::pi {

// One record per transcript and UTC day with input or output tokens, in transcript order and,
// within one, by date. A transcript that cannot be read to its end (a read error, a line that is
// not UTF-8) gives none; this never fails.
std::vector<cost::SessionCostRecord> pi_cost_records(const std::filesystem::path& home);

}  // namespace orvane::pi
