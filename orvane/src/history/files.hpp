#pragma once
// Opening the agents' files for the history and the search.

#include <filesystem>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "support/cache.hpp"
#include "support/lines.hpp"
#include "support/text.hpp"

namespace orvane::history {

// Transcripts are opened by support::cache::open_regular_following: links followed, and never
// blocking, so a named pipe in a transcript's place cannot hang a search.
using support::cache::open_regular_following;

// Hands each line of the file to `on_line` until it returns false, through the one line reader
// (a line over its bound is skipped unheld, or handed out cut with Long::Shorten). False when the
// file cannot be opened or read, or a line handed out is not UTF-8; `failed` then holds the
// system's reason of an open or read that failed (and stays clear for a line that is not UTF-8).
template <class OnLine>
bool read_lines_utf8(const std::filesystem::path& path, std::error_code& failed, OnLine&& on_line,
                     support::lines::LineReader::Long long_lines = support::lines::LineReader::Long::Skip) {
    failed.clear();
    auto file = open_regular_following(path);
    if (!file) {
        failed = file.error();
        return false;
    }
    support::lines::LineReader reader(file->fd());
    reader.long_lines(long_lines);
    std::string_view line;
    for (;;) {
        switch (reader.next(line)) {
            case support::lines::LineReader::Step::End: return true;
            case support::lines::LineReader::Step::Error: failed = reader.error(); return false;
            case support::lines::LineReader::Step::Line: break;
        }
        if (!support::text::is_valid_utf8(line)) return false;
        if (!on_line(line)) return true;
    }
}

}  // namespace orvane::history
