#pragma once
// The cost scan of one Claude Code transcript: its usage lines priced and grouped into one record
// per session and date, named by the session's custom title or first prompt.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cost/record.hpp"

namespace orvane::cost {

// The records of one transcript, in no particular order; none when it cannot be opened, is not a
// regular file or holds no usage. A line that does not parse is skipped; a read error or a line
// that is not valid UTF-8 ends the reading, keeping what came before. A reply that Claude Code
// wrote as several lines with one message id and request id counts once. Never fails, apart from
// running out of memory.
std::vector<SessionCostRecord> scan_file(const std::filesystem::path& path);

struct TranscriptFile {
    std::filesystem::path path;
    // Set for a sub-agent's file: the session every line of it belongs to. Such a file is never
    // opened through a link.
    std::optional<std::string> session;
};

// The files of one session read as one transcript, in the order given (the session's own
// transcript first, then its sub-agents' files): one record per session and date covers them
// all, named by the first of them that holds a title or a prompt. A reply counts once within
// each file. The files that could not be opened or read to their end go to `unread`, when given.
std::vector<SessionCostRecord> scan_files(const std::vector<TranscriptFile>& files,
                                          std::vector<std::filesystem::path>* unread = nullptr);

}  // namespace orvane::cost
