#pragma once
// An answer that lacks what a file would have added, because the file could not be used, is
// still given, and said: once per process for each file and reason, one warning line on standard
// error naming the file, the system's reason and what the answer lacks. The commands run quiet,
// so this is the one thing the log shows them saying besides an error; a `watch` that meets the
// same unreadable file at every poll says it once, and again only once it was read in between
// (readable).

#include <dirent.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "support/cache.hpp"

namespace orvane::support::partial_answer {

// "<time> WARN orvane: <file>: <reason>; <lacks>", written unless this file was already said with
// this reason; also kept in the log.
void say(const std::filesystem::path& file, std::string_view reason, std::string_view lacks);

// Whether a file's open or read failed because there is no such file: an agent that never wrote
// it, or removed it since it was listed. That is no fault, and is not said.
bool is_absent(const std::error_code& error);

// Says "cannot be read (<the system's reason>)" of a file whose open or read failed, unless the
// file is absent (is_absent).
void say_unreadable(const std::filesystem::path& file, const std::error_code& error, std::string_view lacks);

// The same for a file cache::open_regular refused: a link in its place is "Too many levels of
// symbolic links", as the system says it; any other kind of file is "not a regular file".
void say_unopened(const std::filesystem::path& file, const cache::Error& error, std::string_view lacks);

// A folder whose listing broke off part-way (a read of it failed after it was opened): "cannot be
// listed to its end (<the system's reason>)". What it holds past that point is missing.
void say_cut_short(const std::filesystem::path& folder, const std::error_code& error, std::string_view lacks);

// The next entry of an open listing (readdir); none at its end. A read that fails part-way ends
// the listing as its end would, and is said (say_cut_short).
const dirent* next_entry(DIR* listing, const std::filesystem::path& folder, std::string_view lacks);

// The file was read: should it fail again later in this process (a `watch`), that is said again.
void readable(const std::filesystem::path& file);

// Calls `each` with every entry of `folder`. A folder that is there but cannot be listed
// (say_unreadable), or whose listing breaks off part-way (say_cut_short), is said with what the
// answer lacks; one listed to its end is readable again.
template <class Each>
void each_listed(const std::filesystem::path& folder, std::string_view lacks, Each each) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        say_unreadable(folder, ec, lacks);
        return;
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) each(*it);
    // A read that fails part-way ends the listing as its end would, the error kept.
    if (ec) {
        say_cut_short(folder, ec, lacks);
    } else {
        readable(folder);
    }
}

}  // namespace orvane::support::partial_answer
