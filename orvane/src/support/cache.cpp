/*
 * Opens regular files, reads them into memory within a bound, and tells whether a file still
 * begins with bytes that were hashed earlier. A hashing call wraps an open file or a path in a
 * Target, feed_range reads it block by block into a ContentHash, and head_and_tail adds the two
 * edge hashes that make up a snapshot. The caller keeps the snapshot, its sampling limit and the
 * time of its last full check, and hands them back for validation, which picks the cheap or the
 * full comparison. A process-wide table behind a mutex lets one owner's full check stand in for
 * another's. Failures travel as expected values, except in validation, where they become a
 * mismatch.
 */
#include "support/cache.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::support::cache {

// ---- errors and open files -----------------------------------------------------------------

Error Error::from_errno(int err) {
    // The errno comes in as an argument, so it is captured before the allocations made for the
    // message can change it.
    Error e;
    e.kind = ErrorKind::Os;
    e.code = std::error_code(err, std::system_category());
    e.message = e.code.message();
    return e;
}

Error Error::invalid_input(std::string message) {
    Error e;
    e.kind = ErrorKind::InvalidInput;
    e.message = std::move(message);
    return e;
}

Error Error::unexpected_eof(std::string message) {
    Error e;
    e.kind = ErrorKind::UnexpectedEof;
    e.message = std::move(message);
    return e;
}

File& File::operator=(File&& other) noexcept {
    // On a self-move, close() would drop the very descriptor that release() is about to hand over,
    // leaving the object empty.
    if (this != &other) {
        close();
        // The source is left at -1, so its destructor closes nothing and the descriptor has one
        // owner.
        fd_ = other.release();
    }
    return *this;
}

File::~File() { close(); }

int File::release() { return std::exchange(fd_, -1); }

void File::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Once closed, the number may be given out again by another open. Resetting it makes a
        // second close(), or the destructor, do nothing instead of closing that other file.
        fd_ = -1;
    }
}

bool write_all(int fd, std::string_view bytes) {
    // Empty input succeeds without a system call. After a short write, the view shrinks to what
    // remains: 4 of 10 bytes written leaves 6 for the next round.
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes ends the loop too, since retrying it could spin forever.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

// A category of its own keeps the value 1 from being read as errno 1: codes are equal only when
// their categories are too.
class FileKindCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "file kind"; }
    std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

std::error_code not_regular_error(unsigned int mode) {
    // An error_code holds a pointer to its category and compares it by address, so there must be a
    // single instance that outlives the codes returned.
    static const FileKindCategory category;
    if (S_ISDIR(mode)) return {EISDIR, std::system_category()};
    return {1, category};
}

Result<File> open_regular(const std::filesystem::path& path) {
    struct stat st {};
    return open_regular(path, st);
}

Result<File> open_regular(const std::filesystem::path& path, struct stat& st) {
    int fd;
    do {
        // The call is repeated when a signal interrupts it. O_CLOEXEC keeps the descriptor from
        // leaking into programs this process executes.
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return tl::make_unexpected(Error::from_errno(errno));
    }
    // From here the File closes the descriptor on each early return. The type is then read from
    // the descriptor, not the path, so it describes the file actually opened even if the path is
    // replaced in between.
    File file(fd);
    if (::fstat(file.fd(), &st) != 0) {
        return tl::make_unexpected(Error::from_errno(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return tl::make_unexpected(Error::invalid_input("not a regular file"));
    }
    return file;
}

tl::expected<File, std::error_code> open_regular_following(const std::filesystem::path& path) {
    struct stat st {};
    return open_regular_following(path, st);
}

tl::expected<File, std::error_code> open_regular_following(const std::filesystem::path& path, struct stat& st) {
    int fd;
    do {
        // The flags are those of open_regular without O_NOFOLLOW, which is what lets a link
        // through.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return tl::make_unexpected(std::error_code(errno, std::system_category()));
    File file(fd);
    // The code is built from errno before `file` is destroyed, since the close in its destructor
    // may overwrite errno.
    if (::fstat(fd, &st) != 0) return tl::make_unexpected(std::error_code(errno, std::system_category()));
    if (!S_ISREG(st.st_mode)) return tl::make_unexpected(not_regular_error(st.st_mode));
    return file;
}

tl::expected<RegularRead, std::error_code> read_regular(const std::filesystem::path& path, std::size_t limit,
                                                        Extent extent) {
    struct stat st {};
    auto file = open_regular_following(path, st);
    if (!file) return tl::make_unexpected(file.error());
    const bool whole = extent == Extent::Whole;
    const std::error_code too_large(EFBIG, std::system_category());
    // An oversized file is refused here before memory is set aside for it. A size equal to the
    // limit passes.
    if (whole && (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit)) {
        return tl::make_unexpected(too_large);
    }
    RegularRead out;
    // The identity comes from the metadata of the same descriptor the bytes are read from, so the
    // two belong together.
    out.file = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    // Up to one byte past the bound of a whole file, which tells it was passed.
    const std::size_t most = whole ? limit + 1 : limit;
    // Sized from the metadata (one byte more, to meet the end in one read; a kernel file says 0
    // or a page), growing while the file gives more.
    std::string& bytes = out.bytes;
    // A 100-byte file gets 101 bytes: the first read returns 100, the second finds room for one
    // more and returns 0. With exactly 100, the buffer would have to double just to learn that the
    // file had ended.
    bytes.resize(std::min(most, static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1));
    std::size_t have = 0;
    while (have < most) {
        // A file that reports size 0 starts with 1 byte, then grows to 4096, 8192 and so on,
        // capped at `most`. Growing whenever the buffer is full matters, because a read into no
        // space returns 0 and would pass for the end of the file.
        if (have == bytes.size()) bytes.resize(std::min(most, std::max<std::size_t>(bytes.size() * 2, 4096)));
        const ssize_t got = ::read(file->fd(), bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return tl::make_unexpected(std::error_code(errno, std::system_category()));
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    // Cuts off the part of the buffer that was sized but not filled.
    bytes.resize(have);
    // Catches a file that grew after its size was checked: `have` can reach limit + 1 only then.
    // With Extent::Start the limit merely cuts the contents short.
    if (whole && have > limit) return tl::make_unexpected(too_large);
    return out;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    auto read = read_regular(path, limit);
    if (!read) return std::nullopt;
    return std::move(read->bytes);
}

tl::expected<std::string, std::string> read_regular_file_or_reason(const std::filesystem::path& path, std::size_t limit) {
    auto read = read_regular(path, limit);
    if (read) return std::move(read->bytes);
    const std::error_code error = read.error();
    // A path whose parent is not a folder counts as a missing file too. The system codes match
    // these portable conditions through their category's mapping.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
        return tl::make_unexpected(std::string());
    }
    if (error == std::errc::file_too_large) return tl::make_unexpected("larger than " + std::to_string(limit) + " bytes");
    return tl::make_unexpected(error.message());
}

// ---- change stamps -------------------------------------------------------------------------

namespace {

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;

// seconds * 1e9 + nanos in signed 64-bit, saturating at the type's bounds.
std::int64_t saturating_nanos(std::int64_t seconds, std::int64_t nanos) {
    std::int64_t scaled;
    // Overflow starts a little above 9.2 billion seconds either way. The builtin stores a wrapped
    // product in that case, so it is replaced by the bound on the side of the sign.
    if (__builtin_mul_overflow(seconds, NANOS_PER_SECOND, &scaled)) {
        scaled = seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                             : std::numeric_limits<std::int64_t>::max();
    }
    std::int64_t total;
    // Nanoseconds added to a product already at the maximum overflow again, and the sum is clamped
    // back to that maximum.
    if (__builtin_add_overflow(scaled, nanos, &total)) {
        total = nanos < 0 ? std::numeric_limits<std::int64_t>::min()
                          : std::numeric_limits<std::int64_t>::max();
    }
    return total;
}

}  // namespace

FileVersion FileVersion::from_stat(const struct stat& st) {
    FileVersion v;
    if (st.st_mtim.tv_sec >= 0) {
        // Widening before the multiplication leaves room for any second count, so this time needs
        // no saturation: 2 s and 5 ns give 2,000,000,005. A time before the epoch skips this and
        // stays 0.
        v.modified_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * NANOS_PER_SECOND +
                        static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    }
    // One second before the epoch plus 500,000,000 ns gives -500,000,000, which is stored as 0.
    const std::int64_t changed = saturating_nanos(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    v.changed_ns = changed < 0 ? 0 : static_cast<unsigned __int128>(changed);
    v.len = static_cast<std::uint64_t>(st.st_size);
    v.inode = static_cast<std::uint64_t>(st.st_ino);
    return v;
}

Result<FileVersion> FileVersion::read(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return tl::make_unexpected(Error::from_errno(errno));
    }
    return from_stat(st);
}

bool FileVersion::trusted() const {
    // A status-change time of 5,000,000,000 ns fails and 5,000,000,001 passes. A file with finer
    // times that happens to change exactly on a second fails as well, which costs only a missed
    // shortcut. A time clamped to 0 also fails.
    return inode != 0 && changed_ns % NANOS_PER_SECOND != 0;
}

// ---- prefix hashes -------------------------------------------------------------------------

void ContentHash::feed(std::uint64_t position, std::span<const unsigned char> bytes) {
    // For 20 bytes at position 13, the first loop puts 3 bytes into lanes 5, 6 and 7, the middle
    // loop takes 16 bytes as two groups, and the last byte goes into lane 0. The result depends
    // only on the bytes and their positions, not on how they were split into calls, provided they
    // are fed in order.
    std::size_t i = 0;
    std::size_t lane = static_cast<std::size_t>(position % 8);
    // Up to the next multiple of 8, then whole groups of eight lanes, then the rest.
    while (i < bytes.size() && lane != 0) {
        lanes[lane] = (lanes[lane] ^ bytes[i]) * PRIME;
        ++i;
        lane = (lane + 1) % 8;
    }
    // The lanes in locals: stores through `lanes` could alias the bytes, and would make the
    // compiler reload both on every byte.
    std::array<std::uint64_t, 8> local = lanes;
    for (; i + 8 <= bytes.size(); i += 8) {
        for (std::size_t k = 0; k < 8; ++k) {
            local[k] = (local[k] ^ bytes[i + k]) * PRIME;
        }
    }
    // The lanes must be written back before the last loop, which goes on updating the member
    // directly.
    lanes = local;
    // Starting at lane 0 is right because the position is now a multiple of 8, unless the first
    // loop already used up the input and this one does not run.
    for (std::size_t k = 0; i < bytes.size(); ++i, ++k) {
        lanes[k] = (lanes[k] ^ bytes[i]) * PRIME;
    }
}

std::uint64_t sampling_limit(std::uint64_t n) {
    if (n <= SAMPLING_THRESHOLD) {
        // With the limit equal to the length, the strict comparison in sampling_allowed fails, so
        // a small prefix is rehashed in full each time.
        return n;
    }
    // The 1 MiB floor decides below 8 MiB: a 6 MiB prefix may grow to 7 MiB, while a 16 MiB one
    // may grow by an eighth, to 18 MiB.
    const std::uint64_t growth = std::max(n / 8, MIN_GROWTH_BEFORE_FULL_CHECK);
    std::uint64_t limit;
    if (__builtin_add_overflow(n, growth, &limit)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return limit;
}

namespace {

constexpr const char* RANGE_REVERSED = "prefix range ends before it starts";
constexpr const char* FILE_TOO_SHORT = "file is shorter than the requested prefix range";
constexpr const char* EOF_WHILE_HASHING = "file ended while hashing a prefix range";
constexpr const char* EOF_WHILE_EXTENDING = "file ended while extending a prefix hash";

// One read buffer per public call.
class Buffer {
public:
    // The block is left uninitialised; only bytes that a read has just filled are passed to the
    // hash.
    Buffer() : data_(std::make_unique_for_overwrite<unsigned char[]>(BLOCK_SIZE)) {}
    unsigned char* data() { return data_.get(); }

private:
    std::unique_ptr<unsigned char[]> data_;
};

// The file an operation works on: an open file whose descriptor is borrowed, or a path that is
// stat'ed for its length and opened afresh for each range.
class Target {
public:
    // Exactly one of the two pointers is set. Nothing is copied, so the File or path must outlive
    // the Target.
    explicit Target(const File& file) : file_(&file) {}
    explicit Target(const std::filesystem::path& path) : path_(&path) {}

    Result<std::uint64_t> length() const {
        struct stat st {};
        const int rc = file_ ? ::fstat(file_->fd(), &st) : ::stat(path_->c_str(), &st);
        if (rc != 0) {
            return tl::make_unexpected(Error::from_errno(errno));
        }
        return static_cast<std::uint64_t>(st.st_size);
    }

    // A descriptor to read a range from; `owned` keeps a path's file open meanwhile.
    Result<int> open(File& owned) const {
        if (file_) {
            // `owned` stays empty here, so the caller's descriptor is not closed when the range is
            // done.
            return file_->fd();
        }
        auto opened = open_regular(*path_);
        if (!opened) {
            return tl::make_unexpected(std::move(opened.error()));
        }
        owned = std::move(*opened);
        // The number stays valid only as long as `owned` does, so the caller must keep that alive
        // until it has finished reading.
        return owned.fd();
    }

private:
    const File* file_ = nullptr;
    const std::filesystem::path* path_ = nullptr;
};

// Feeds [start, end) of the descriptor into the hash.
std::optional<Error> feed_range(int fd, std::uint64_t start, std::uint64_t end, ContentHash& hash,
                                Buffer& buffer, const char* eof_message) {
    std::uint64_t position = start;
    while (position < end) {
        const std::size_t want = static_cast<std::size_t>(std::min(end - position, BLOCK_SIZE));
        // The offset is passed explicitly, so neither an earlier range nor another reader of the
        // descriptor can shift where this one reads.
        const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(position));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Error::from_errno(errno);
        }
        // The length was checked beforehand, so this means the file shrank since. The hash is then
        // only partly fed, and callers discard it.
        if (got == 0) {
            return Error::unexpected_eof(eof_message);
        }
        // Passing the absolute position keeps the lanes right after a short read, wherever it
        // stopped.
        hash.feed(position, {buffer.data(), static_cast<std::size_t>(got)});
        position += static_cast<std::uint64_t>(got);
    }
    return std::nullopt;
}

Result<HashedRange> hash_range_impl(const Target& target, std::uint64_t start, std::uint64_t end,
                                    Buffer& buffer) {
    // Tested first, since end - start would wrap around for a reversed range.
    if (end < start) {
        return tl::make_unexpected(Error::invalid_input(RANGE_REVERSED));
    }
    auto length = target.length();
    if (!length) {
        return tl::make_unexpected(std::move(length.error()));
    }
    if (*length < end) {
        return tl::make_unexpected(Error::unexpected_eof(FILE_TOO_SHORT));
    }
    HashedRange result;
    // An empty range keeps the starting lanes and opens nothing, but its end must still lie within
    // the file.
    if (start == end) {
        return result;
    }
    File owned;
    auto fd = target.open(owned);
    if (!fd) {
        return tl::make_unexpected(std::move(fd.error()));
    }
    if (auto err = feed_range(*fd, start, end, result.hash, buffer, EOF_WHILE_HASHING)) {
        return tl::make_unexpected(std::move(*err));
    }
    result.bytes_read = end - start;
    return result;
}

// Head and tail of a prefix of length n; returns the bytes read for them.
Result<std::uint64_t> head_and_tail(const Target& target, std::uint64_t n, PrefixSnapshot& snapshot,
                                    Buffer& buffer) {
    auto head = hash_range_impl(target, 0, std::min(n, HEAD_TAIL_SIZE), buffer);
    if (!head) {
        return tl::make_unexpected(std::move(head.error()));
    }
    snapshot.head = head->hash;
    std::uint64_t bytes = head->bytes_read;
    // For 100 KiB the head is [0, 64 KiB) and the tail [36 KiB, 100 KiB). They overlap, and 128
    // KiB are counted as read. A prefix of 64 KiB or less is covered by the head, so no second
    // read is made.
    if (n > HEAD_TAIL_SIZE) {
        auto tail = hash_range_impl(target, n - HEAD_TAIL_SIZE, n, buffer);
        if (!tail) {
            return tl::make_unexpected(std::move(tail.error()));
        }
        snapshot.tail = tail->hash;
        bytes += tail->bytes_read;
    } else {
        snapshot.tail = snapshot.head;
    }
    return bytes;
}

Result<HashedPrefix> hash_prefix_impl(const Target& target, std::uint64_t n, Buffer& buffer) {
    auto whole = hash_range_impl(target, 0, n, buffer);
    if (!whole) {
        return tl::make_unexpected(std::move(whole.error()));
    }
    HashedPrefix result;
    result.snapshot.whole = whole->hash;
    result.snapshot.len = n;
    auto rest = head_and_tail(target, n, result.snapshot, buffer);
    if (!rest) {
        return tl::make_unexpected(std::move(rest.error()));
    }
    // Head and tail are read again after the whole pass, so a 100 KiB prefix counts 228 KiB.
    result.bytes_read = whole->bytes_read + *rest;
    return result;
}

Result<PrefixSnapshot> extend_impl(const Target& target, std::uint64_t from, std::uint64_t to,
                                   const ContentHash& whole_from) {
    if (to < from) {
        return tl::make_unexpected(Error::invalid_input(RANGE_REVERSED));
    }
    auto length = target.length();
    if (!length) {
        return tl::make_unexpected(std::move(length.error()));
    }
    if (*length < to) {
        return tl::make_unexpected(Error::unexpected_eof(FILE_TOO_SHORT));
    }
    Buffer buffer;
    PrefixSnapshot snapshot;
    // Hashing goes on from a copy of the earlier lanes: from 10 to 20, bytes 10 to 19 are fed
    // starting at lane 2, giving the same hash as one pass over all 20. That `whole_from` really
    // covers [0, from) is taken on the caller's word.
    snapshot.whole = whole_from;
    snapshot.len = to;
    if (from < to) {
        File owned;
        auto fd = target.open(owned);
        if (!fd) {
            return tl::make_unexpected(std::move(fd.error()));
        }
        if (auto err = feed_range(*fd, from, to, snapshot.whole, buffer, EOF_WHILE_EXTENDING)) {
            return tl::make_unexpected(std::move(*err));
        }
    }
    // The edges cannot be carried over: the tail window moves with the length, and the head still
    // grows while the prefix is under 64 KiB.
    auto rest = head_and_tail(target, to, snapshot, buffer);
    if (!rest) {
        return tl::make_unexpected(std::move(rest.error()));
    }
    return snapshot;
}

// The prefixes this process trusts, one per file: each cache of a transcript (its message count,
// its titles) keeps its own hashes of the same complete lines, and without this each would
// rehash the whole file once a minute. A cache whose own whole check is due takes another
// cache's recent one instead when their prefixes are the same, and then checks head and tail
// as usual.
class TrustedPrefixes {
public:
    // The time and limit of the full check behind an entry. They travel together because sampling
    // is allowed only while both hold.
    struct Trust {
        std::chrono::steady_clock::time_point last_full;
        std::uint64_t limit = 0;
    };

    std::optional<Trust> find(const FileKey& key, const PrefixSnapshot& snapshot, PrefixCheckOwner asking) {
        const std::lock_guard guard(lock_);
        for (const auto& entry : entries_) {
            // An owner's own entry is passed over, so only a check made under another owner's name
            // can help. The trust is returned by value and stays usable once the lock is released.
            if (entry.key == key && entry.owner != asking && entry.snapshot == snapshot) return entry.trust;
        }
        return std::nullopt;
    }

    void keep(const FileKey& key, PrefixCheckOwner owner, const PrefixSnapshot& snapshot, Trust trust) {
        const std::lock_guard guard(lock_);
        for (auto& entry : entries_) {
            // Matching on the file alone keeps one entry per file: the latest match replaces the
            // previous one, whoever owned it.
            if (entry.key == key) {
                entry.owner = owner;
                entry.snapshot = snapshot;
                entry.trust = trust;
                return;
            }
        }
        // At 1024 files the entry added longest ago goes. Updating an entry does not move it, so
        // this is order of arrival, not of last use.
        if (entries_.size() >= LIMIT) entries_.erase(entries_.begin());
        entries_.push_back({key, owner, snapshot, trust});
    }

private:
    static constexpr std::size_t LIMIT = 1024;
    struct Entry {
        FileKey key;
        PrefixCheckOwner owner;
        PrefixSnapshot snapshot;
        Trust trust;
    };
    // Guards entries_; find and keep both hold it for their whole run.
    std::mutex lock_;
    std::vector<Entry> entries_;
};

TrustedPrefixes& trusted_prefixes() {
    // Never destroyed: a worker may still validate while the process exits.
    static auto* prefixes = new TrustedPrefixes();
    return *prefixes;
}

// Who shares a check, and on which file.
struct Sharing {
    FileKey key;
    PrefixCheckOwner owner;
};

std::optional<Sharing> sharing_of(const File& file, PrefixCheckOwner owner) {
    if (owner == PrefixCheckOwner::None) return std::nullopt;
    struct stat st {};
    // Without an identity the check is simply not shared; the validation itself still goes ahead.
    if (::fstat(file.fd(), &st) != 0) return std::nullopt;
    return Sharing{{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}, owner};
}

bool sampling_allowed(std::uint64_t len, std::uint64_t limit, std::chrono::steady_clock::time_point last_full,
                      std::chrono::steady_clock::time_point now) {
    // `now` comes from the caller and `last_full` may come from another owner, so it can be the
    // later one. That counts as no time elapsed rather than a negative duration.
    const auto elapsed = now > last_full ? now - last_full : std::chrono::steady_clock::duration::zero();
    // All three bounds are strict: at exactly 4 MiB, at the limit itself, or after exactly 60
    // seconds, the full check is due.
    return len > SAMPLING_THRESHOLD && len < limit && elapsed < SAMPLED_VALIDATION_WINDOW;
}

PrefixValidation validate_impl(const Target& target, const PrefixSnapshot& cached, std::uint64_t limit,
                               std::chrono::steady_clock::time_point last_full,
                               std::chrono::steady_clock::time_point now, const std::optional<Sharing>& sharing) {
    PrefixValidation mismatch;
    const std::uint64_t len = cached.len;
    Buffer buffer;

    // The shared table is consulted only when this cache's own full check is due. What it offers
    // replaces both values and must pass the same test below, so an outdated entry still leads to
    // a full rehash.
    if (sharing && !sampling_allowed(len, limit, last_full, now)) {
        if (const auto trust = trusted_prefixes().find(sharing->key, cached, sharing->owner)) {
            last_full = trust->last_full;
            limit = trust->limit;
        }
    }
    if (sampling_allowed(len, limit, last_full, now)) {
        auto head = hash_range_impl(target, 0, HEAD_TAIL_SIZE, buffer);
        if (!head || head->hash != cached.head) {
            return mismatch;
        }
        // Sampling requires a length over 4 MiB, so this subtraction cannot wrap and the two
        // windows do not overlap.
        auto tail = hash_range_impl(target, len - HEAD_TAIL_SIZE, len, buffer);
        if (!tail || tail->hash != cached.tail) {
            return mismatch;
        }
        PrefixValidation result;
        result.kind = PrefixValidation::Kind::SampledMatch;
        // The whole hash is carried over from the cache unverified; only the edges were read.
        result.snapshot = PrefixSnapshot{cached.whole, head->hash, tail->hash, len};
        result.bytes_read = head->bytes_read + tail->bytes_read;
        // Keeps the time of the last full check, not `now`. Otherwise each sampled match would
        // renew the window: after a full check at 0 s, samples at 30 s and 59 s still leave the
        // next full check due at 60 s.
        if (sharing) trusted_prefixes().keep(sharing->key, sharing->owner, result.snapshot, {last_full, limit});
        return result;
    }

    auto fresh = hash_prefix_impl(target, len, buffer);
    // The comparison covers the whole, head and tail hashes and the length. A file now shorter
    // than the prefix ends up here as an error.
    if (!fresh || fresh->snapshot != cached) {
        return mismatch;
    }
    PrefixValidation result;
    result.kind = PrefixValidation::Kind::FullMatch;
    result.snapshot = fresh->snapshot;
    result.bytes_read = fresh->bytes_read;
    // Only a full match starts a new window, with a growth limit worked out afresh from this
    // length.
    if (sharing) trusted_prefixes().keep(sharing->key, sharing->owner, result.snapshot, {now, sampling_limit(len)});
    return result;
}

}  // namespace

Result<HashedRange> hash_range(const File& file, std::uint64_t start, std::uint64_t end) {
    Buffer buffer;
    return hash_range_impl(Target(file), start, end, buffer);
}

Result<HashedRange> hash_range(const std::filesystem::path& path, std::uint64_t start, std::uint64_t end) {
    Buffer buffer;
    return hash_range_impl(Target(path), start, end, buffer);
}

Result<HashedPrefix> hash_file_prefix_with_bytes(const File& file, std::uint64_t n) {
    Buffer buffer;
    return hash_prefix_impl(Target(file), n, buffer);
}

Result<HashedPrefix> hash_file_prefix_with_bytes(const std::filesystem::path& path, std::uint64_t n) {
    Buffer buffer;
    // For n over 64 KiB the path is opened three times, once each for the whole, the head and the
    // tail; the File form reads all three through one descriptor.
    return hash_prefix_impl(Target(path), n, buffer);
}

Result<PrefixSnapshot> extend_prefix_snapshot(const File& file, std::uint64_t from, std::uint64_t to,
                                              const ContentHash& whole_from) {
    return extend_impl(Target(file), from, to, whole_from);
}

Result<PrefixSnapshot> extend_prefix_snapshot(const std::filesystem::path& path, std::uint64_t from,
                                              std::uint64_t to, const ContentHash& whole_from) {
    return extend_impl(Target(path), from, to, whole_from);
}

PrefixValidation validate_cached_prefix(const File& file, const PrefixSnapshot& cached, std::uint64_t limit,
                                        std::chrono::steady_clock::time_point last_full_validation,
                                        std::chrono::steady_clock::time_point now) {
    // Without sharing, the process-wide table is neither consulted nor updated.
    return validate_impl(Target(file), cached, limit, last_full_validation, now, std::nullopt);
}

PrefixValidation validate_cached_prefix(const File& file, const PrefixSnapshot& cached, std::uint64_t limit,
                                        std::chrono::steady_clock::time_point last_full_validation,
                                        std::chrono::steady_clock::time_point now, PrefixCheckOwner owner) {
    // With PrefixCheckOwner::None, sharing_of gives nothing, and this behaves like the form
    // without an owner.
    return validate_impl(Target(file), cached, limit, last_full_validation, now, sharing_of(file, owner));
}

PrefixValidation validate_cached_prefix(const std::filesystem::path& path, const PrefixSnapshot& cached,
                                        std::uint64_t limit,
                                        std::chrono::steady_clock::time_point last_full_validation,
                                        std::chrono::steady_clock::time_point now) {
    return validate_impl(Target(path), cached, limit, last_full_validation, now, std::nullopt);
}

}  // namespace orvane::support::cache
