#pragma once
// Files the watcher keeps that hold what exists nowhere else (the cost cache keeps the records of
// transcripts Claude Code has since removed). Such a file is read whatever its size, into a buffer
// the JSON parser reads in place, and a writer never replaces one it could not use with less:
// one that was read but does not decode is first kept aside under a name of its own, and one that
// could not be read at all is left where it is.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <simdjson.h>
#include <tl/expected.hpp>

#include "support/cache.hpp"

namespace orvane::support::stored_file {

// The most a stored file may hold to be read: the largest document the JSON parser takes. No
// one's history comes near it; a file beyond it is left alone, never replaced.
inline constexpr std::uint64_t READ_LIMIT = simdjson::SIMDJSON_MAXSIZE_BYTES;

// The suffix of the name a file that could not be used is kept under: "<name>.unreadable", then
// "<name>.unreadable.2" and on while those are taken, up to ASIDE_NAMES names.
inline constexpr std::string_view ASIDE_SUFFIX = ".unreadable";
inline constexpr int ASIDE_NAMES = 100;

struct Contents {
    enum class Found : std::uint8_t {
        // Nothing at the path: a writer may create the file.
        Missing,
        // The whole file is in `bytes`.
        Read,
        // Something is there that was not read (no permission, not a regular file, an error of
        // the system, beyond READ_LIMIT): a writer must leave it alone.
        Unreadable,
    };
    Found found = Found::Missing;
    // The file's bytes, with the padding the parser reads past them.
    simdjson::padded_string bytes;
    // The file that was read (device and inode), to move it aside and nothing else.
    cache::FileKey file;
    // Why it was Unreadable.
    std::string problem;
    // Unreadable because it was being rewritten in place as it was read: a moment later it may
    // be whole.
    bool rewritten = false;
};

// Reads the whole file at `path` (following a link, as a reader of a linked dotfile expects; a
// named pipe does not block the read), up to `limit` bytes.
Contents read(const std::filesystem::path& path, std::uint64_t limit = READ_LIMIT);

// The file opened for a reader that takes it a piece at a time and never holds it whole.
struct Opened {
    // Missing, Unreadable, or Read: `fd` is open at the start of the file.
    Contents::Found found = Contents::Found::Missing;
    cache::File fd;
    cache::FileKey file;
    // The size when it was opened: a reader that finds another has seen a file rewritten in place
    // and must treat it as Unreadable.
    std::uint64_t size = 0;
    std::string problem;
};

// Opens the file as `read` would read it, with the same checks.
Opened open(const std::filesystem::path& path, std::uint64_t limit = READ_LIMIT);

// Moves the file `file` at `path` to the first free name of "<path>.unreadable",
// "<path>.unreadable.2", ... (a link at `path` is moved itself; what it points to stays as it
// is). Never replaces anything at those names. Gives the name it is kept under, or why it was not
// moved: the path no longer names that file (another run has replaced it), every name is taken,
// or the rename failed.
tl::expected<std::filesystem::path, std::string> keep_aside(const std::filesystem::path& path,
                                                            const cache::FileKey& file);

}  // namespace orvane::support::stored_file
