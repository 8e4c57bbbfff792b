#pragma once
// The one way the application and its programs open a file to read it:
// following links, without blocking (a named pipe in a file's place is
// refused, never waited on for a writer), and only a regular file. The
// application's words for the watcher's one reader of a regular file
// (support::cache::read_regular, which both halves link).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tovrin::RegularFile {

// Why a file was not read: `error` is the system's error number (ENOENT when
// nothing is there; EISDIR for a folder; 0 for a pipe, a socket or a device,
// which have none of their own), `reason` the system's own text of it, or
// "not a regular file", or "larger than N bytes".
struct Refusal {
    int error = 0;
    std::string reason;

    bool missing() const;
};

// Far above any file these programs read whole.
inline constexpr std::size_t wholeLimit = 16 * 1024 * 1024;

// The whole file; refused when it holds more than `limit` bytes.
tl::expected<std::string, Refusal> readWhole(const std::string& path, std::size_t limit = wholeLimit);

// A whole file with the identity of the file it came from, for a writer
// that must later tell whether the name still holds that file.
struct Identified {
    std::string bytes;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
tl::expected<Identified, Refusal> readWholeIdentified(const std::string& path, std::size_t limit = wholeLimit);

// At most `limit` bytes from the file's start (a kernel file of /proc or
// /sys, whose size is not known before it is read).
tl::expected<std::string, Refusal> readStart(const std::string& path, std::size_t limit);

// What the caller knows of the file it reads.
enum class Kind {
    // Anything may lie at the path: it is checked to be a regular file.
    unknown,
    // A file the proc file system makes itself, such as <pid>/environ in a
    // folder that `onProcFileSystem` showed to be one: regular by its making,
    // so it is not checked again (a system call for each process of a pass).
    procFile,
};

// Whether the open folder `folder` lies on the proc file system.
bool onProcFileSystem(int folder);

// Told the bytes read so far, whether they hold all the caller needs of the
// file: reading then stops short of its end.
using Enough = std::function<bool(std::string_view)>;

// The room `readStartInto` gives its first read: a kernel file says nothing of
// its size, and most it is asked for fit.
inline constexpr std::size_t firstRoom = 64 * 1024;

// The same into `room`, kept by the caller from call to call: a kernel file
// read for each process of a pass is read in one call where it fits, with no
// buffer of its own each time. The bytes read are the start of `room`: the
// file's first `limit` bytes, or fewer once `enough` (when given) is true of
// them after a read.
tl::expected<std::string_view, Refusal> readStartInto(const std::string& path, std::size_t limit, std::string& room,
                                                      Kind kind = Kind::unknown, const Enough& enough = {});

}  // namespace tovrin::RegularFile
