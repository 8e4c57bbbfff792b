#pragma once
// File primitives for re-reading agents' files cheaply: change stamps, an opener that accepts
// only regular files, and hashes of file prefixes that tell whether an append-only file still
// begins with the bytes a cached result was computed from.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include <tl/expected.hpp>

namespace orvane::support::cache {

// ---- errors and open files -----------------------------------------------------------------

enum class ErrorKind : std::uint8_t {
    // A system call failed; `code` holds its errno.
    Os,
    InvalidInput,
    UnexpectedEof,
};

struct Error {
    ErrorKind kind = ErrorKind::Os;
    std::error_code code;
    // The system's own text for Os errors, else a fixed message.
    std::string message;

    static Error from_errno(int err);
    static Error invalid_input(std::string message);
    static Error unexpected_eof(std::string message);
};

template <class T>
using Result = tl::expected<T, Error>;

// An owned, read-only file descriptor, closed when dropped.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release();
    void close();

private:
    int fd_ = -1;
};

// Writes all of `bytes` to `fd`, going on after a short or interrupted write; false when a write
// fails (errno tells why) or writes nothing.
bool write_all(int fd, std::string_view bytes);

// Why a reader that takes only regular files refused one of this kind (a `st_mode`), as the
// system would say it: a folder is EISDIR, "Is a directory"; anything else (a named pipe, a
// socket, a device) has no error number of its own and reads "not a regular file".
std::error_code not_regular_error(unsigned int mode);

// Opens a path for reading only when it names a regular file: a symbolic link in the last
// component fails the open, a named pipe does not block, a terminal never becomes the caller's,
// and anything that opens but is not a regular file gives InvalidInput "not a regular file".
Result<File> open_regular(const std::filesystem::path& path);
// The same, leaving the opened file's metadata in `status`.
Result<File> open_regular(const std::filesystem::path& path, struct stat& status);

// The most any file read whole into memory may hold (records, team files, names and titles):
// far above a real one, so that a huge or sparse file costs neither the memory nor the time.
// Never for a file of ours that holds what exists nowhere else, which a pass writes back: years
// of use outgrow any such bound (support/stored_file reads those).
inline constexpr std::size_t WHOLE_FILE_LIMIT = 16 * 1024 * 1024;

// The whole contents of a regular file, as read_regular below reads it; nothing when the file is
// missing, unreadable, not regular or larger than `limit`.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit = WHOLE_FILE_LIMIT);
// The same, saying why there is nothing: the system's reason ("Permission denied", "Is a
// directory", "not a regular file", "larger than N bytes"), or an empty text when there is no
// file at all, which a reader of an optional file takes as no fault.
tl::expected<std::string, std::string> read_regular_file_or_reason(const std::filesystem::path& path,
                                                                   std::size_t limit = WHOLE_FILE_LIMIT);

// ---- change stamps -------------------------------------------------------------------------

struct FileVersion {
    // Nanoseconds since the Unix epoch; 0 for a time before it.
    unsigned __int128 modified_ns = 0;
    // Status-change time in nanoseconds, computed in saturating signed 64-bit, 0 when negative.
    unsigned __int128 changed_ns = 0;
    std::uint64_t len = 0;
    std::uint64_t inode = 0;

    // Metadata of the path, following symbolic links.
    static Result<FileVersion> read(const std::filesystem::path& path);
    // The same stamp from metadata already at hand (e.g. of a file just opened).
    static FileVersion from_stat(const struct stat& st);

    // Only a trusted stamp may prove a file unchanged or only appended to: file systems that
    // keep whole-second times or no inode numbers cannot tell a quick rewrite apart.
    bool trusted() const;

    bool operator==(const FileVersion&) const = default;
};

// ---- prefix hashes -------------------------------------------------------------------------

inline constexpr std::uint64_t BLOCK_SIZE = 64 * 1024;
inline constexpr std::uint64_t HEAD_TAIL_SIZE = 64 * 1024;
inline constexpr std::uint64_t SAMPLING_THRESHOLD = 4 * 1024 * 1024;
inline constexpr std::uint64_t MIN_GROWTH_BEFORE_FULL_CHECK = 1024 * 1024;
inline constexpr std::chrono::seconds SAMPLED_VALIDATION_WINDOW{60};

// Eight FNV-1a 64-bit lanes; the byte at absolute position p goes into lane p mod 8, so a hash
// can be continued across reads of any size.
struct ContentHash {
    static constexpr std::uint64_t OFFSET_BASIS = 0xcbf29ce484222325ULL;
    static constexpr std::uint64_t PRIME = 0x100000001b3ULL;

    std::array<std::uint64_t, 8> lanes{OFFSET_BASIS, OFFSET_BASIS, OFFSET_BASIS, OFFSET_BASIS,
                                       OFFSET_BASIS, OFFSET_BASIS, OFFSET_BASIS, OFFSET_BASIS};

    // Feeds bytes whose first one sits at absolute position `position`.
    void feed(std::uint64_t position, std::span<const unsigned char> bytes);

    bool operator==(const ContentHash&) const = default;
};

// Hashes of the prefix [0, len) of a file.
struct PrefixSnapshot {
    ContentHash whole;
    // [0, min(len, 64 KiB))
    ContentHash head;
    // [len - 64 KiB, len) when len is over 64 KiB, else equal to head.
    ContentHash tail;
    std::uint64_t len = 0;

    bool operator==(const PrefixSnapshot&) const = default;
};

struct HashedRange {
    ContentHash hash;
    std::uint64_t bytes_read = 0;
};

struct HashedPrefix {
    PrefixSnapshot snapshot;
    std::uint64_t bytes_read = 0;
};

struct PrefixValidation {
    enum class Kind : std::uint8_t { FullMatch, SampledMatch, Mismatch };

    Kind kind = Kind::Mismatch;
    // The refreshed snapshot of a match.
    PrefixSnapshot snapshot;
    std::uint64_t bytes_read = 0;

    bool matched() const { return kind != Kind::Mismatch; }
};

// How far a prefix of length n may grow while sampled validation stays allowed: n itself up to
// 4 MiB, else n + max(n / 8, 1 MiB), saturating.
std::uint64_t sampling_limit(std::uint64_t n);

// The open-file forms read with positioned reads on the caller's descriptor and take the length
// from its metadata; the caller must not rely on the file position afterwards. The path forms
// take the length from the path's metadata and open the path with open_regular for each range.

Result<HashedRange> hash_range(const File& file, std::uint64_t start, std::uint64_t end);
Result<HashedRange> hash_range(const std::filesystem::path& path, std::uint64_t start, std::uint64_t end);

Result<HashedPrefix> hash_file_prefix_with_bytes(const File& file, std::uint64_t n);
Result<HashedPrefix> hash_file_prefix_with_bytes(const std::filesystem::path& path, std::uint64_t n);

// Extends `whole_from`, the hash of [0, from), to the snapshot of [0, to), reading only the new
// bytes plus the head and tail.
Result<PrefixSnapshot> extend_prefix_snapshot(const File& file, std::uint64_t from, std::uint64_t to,
                                              const ContentHash& whole_from);
Result<PrefixSnapshot> extend_prefix_snapshot(const std::filesystem::path& path, std::uint64_t from,
                                              std::uint64_t to, const ContentHash& whole_from);

// A file by identity, whatever its path.
struct FileKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const FileKey&) const = default;
};

// ---- the one reader of a regular file ------------------------------------------------------
// The watcher's and the application's alike (the static library `orvane_cache`).

// Opens a path for reading when it names a regular file. Unlike open_regular it follows links
// (for files whose readers accept a linked file, as a person's dotfile is); the open never blocks,
// so a named pipe in the file's place is refused at once rather than waited on for a writer, and
// never makes a terminal the caller's. Refused with the system's reason, or not_regular_error.
tl::expected<File, std::error_code> open_regular_following(const std::filesystem::path& path);
// The same, leaving the opened file's metadata in `status`.
tl::expected<File, std::error_code> open_regular_following(const std::filesystem::path& path, struct stat& status);

// What read_regular read: the bytes, and the file they came from.
struct RegularRead {
    std::string bytes;
    FileKey file;
};

// How much of a file read_regular takes.
enum class Extent : std::uint8_t {
    // All of it; a file larger than the limit (judged before reading, and again while reading one
    // that grows) is refused with EFBIG.
    Whole,
    // Its first `limit` bytes at most: a kernel file of /proc or /sys, whose size is not known
    // before it is read.
    Start,
};

// Reads a file opened by open_regular_following, refused as that opener refuses.
tl::expected<RegularRead, std::error_code> read_regular(const std::filesystem::path& path,
                                                        std::size_t limit = WHOLE_FILE_LIMIT,
                                                        Extent extent = Extent::Whole);

// The caches of one transcript that share their prefix checks; None shares nothing.
enum class PrefixCheckOwner : std::uint8_t { None, MessageCount, Titles };

// Checks that the file still begins with the cached prefix. A large prefix whose last full check
// is under a minute old and that has not reached its sampling limit is checked by its head and
// tail only; otherwise the whole prefix is rehashed. Never fails: any error is a Mismatch.
PrefixValidation validate_cached_prefix(const File& file, const PrefixSnapshot& cached,
                                        std::uint64_t limit,
                                        std::chrono::steady_clock::time_point last_full_validation,
                                        std::chrono::steady_clock::time_point now);
// The same, sharing checks within the process: where `owner`'s own full check is due but
// another owner's cache of the same file (device and inode) holds the very same prefix and
// checked it in full under a minute ago (sampling since, within its limit), that check stands
// for this one, which then reads head and tail only (a SampledMatch). Every match is offered
// to the other owners in turn.
PrefixValidation validate_cached_prefix(const File& file, const PrefixSnapshot& cached,
                                        std::uint64_t limit,
                                        std::chrono::steady_clock::time_point last_full_validation,
                                        std::chrono::steady_clock::time_point now, PrefixCheckOwner owner);
PrefixValidation validate_cached_prefix(const std::filesystem::path& path, const PrefixSnapshot& cached,
                                        std::uint64_t limit,
                                        std::chrono::steady_clock::time_point last_full_validation,
                                        std::chrono::steady_clock::time_point now);

}  // namespace orvane::support::cache
