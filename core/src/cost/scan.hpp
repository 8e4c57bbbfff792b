#pragma once
// The cost scan of one Claude Code transcript: its usage lines priced and grouped into one record
// per session and date, named by the session's custom title or first prompt.

#include <filesystem>
#include <vector>

#include "cost/record.hpp"

namespace orvane::cost {

// The records of one transcript, in no particular order; none when it cannot be opened, is not a
// regular file or holds no usage. A line that does not parse is skipped; a read error or a line
// that is not valid UTF-8 ends the reading, keeping what came before. A reply that Claude Code
// wrote as several lines with one message id and request id counts once. Never fails, apart from
// running out of memory.
std::vector<SessionCostRecord> scan_file(const std::filesystem::path& path);

}  // namespace orvane::cost
