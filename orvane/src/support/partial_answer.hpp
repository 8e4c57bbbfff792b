#pragma once
// An answer that lacks what a file would have added, because the file could not be used, is
// still given, and said: once per process for each file and reason, one warning line on standard
// error naming the file, the system's reason and what the answer lacks. The commands run quiet,
// so this is the one thing the log shows them saying besides an error; a `watch` that meets the
// same unreadable file at every poll says it once.

#include <filesystem>
#include <string_view>

namespace orvane::support::partial_answer {

// "<time> WARN orvane: <file>: <reason>; <lacks>", written unless this file was already said with
// this reason; also kept in the log.
void say(const std::filesystem::path& file, std::string_view reason, std::string_view lacks);

}  // namespace orvane::support::partial_answer
