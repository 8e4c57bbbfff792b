/*
 * Reads files up to a byte limit and turns each failure into a Refusal with a number and a text.
 * readWhole(), readWholeIdentified() and readStart() share readFrom() and differ in the extent
 * they ask for and in what they keep of the result. readStartInto() runs its own read loop, so
 * that the caller's buffer can be used again and reading can stop early.
 */
#include "TovrinPlatform/RegularFile.hpp"

#include "support/cache.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace tovrin::RegularFile {

namespace {

namespace cache = orvane::support::cache;

Refusal refusalOf(const std::error_code& why, std::size_t limit)
{
    // EFBIG is given its own words, because the limit that was passed tells more than the system's
    // text.
    if (why == std::error_code(EFBIG, std::system_category())) {
        return {EFBIG, "larger than " + std::to_string(limit) + " bytes"};
    }
    if (why.category() == std::system_category()) {
        return {why.value(), std::strerror(why.value())};
    }
    // A number from another category is no errno, so 0 stands in its place and missing() cannot
    // mistake it for ENOENT.
    return {0, why.message()};
}

tl::expected<Identified, Refusal> readFrom(const std::string& path, std::size_t limit, cache::Extent extent)
{
    auto read = cache::read_regular(path, limit, extent);
    if (!read) {
        return tl::make_unexpected(refusalOf(read.error(), limit));
    }
    return Identified{std::move(read->bytes), read->file.device, read->file.inode};
}

// Opened as the opener opens (following links, never blocking), without
// asking what it is.
tl::expected<cache::File, std::error_code> openProcFile(const std::string& path)
{
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return tl::make_unexpected(std::error_code(errno, std::system_category()));
    }
    return cache::File(fd);
}

}  // namespace

bool Refusal::missing() const
{
    return error == ENOENT;
}

tl::expected<std::string, Refusal> readWhole(const std::string& path, std::size_t limit)
{
    return readFrom(path, limit, cache::Extent::Whole).map([](Identified read) { return std::move(read.bytes); });
}

tl::expected<Identified, Refusal> readWholeIdentified(const std::string& path, std::size_t limit)
{
    return readFrom(path, limit, cache::Extent::Whole);
}

tl::expected<std::string, Refusal> readStart(const std::string& path, std::size_t limit)
{
    return readFrom(path, limit, cache::Extent::Start).map([](Identified read) { return std::move(read.bytes); });
}

bool onProcFileSystem(int folder)
{
    struct statfs system {};
    // A failed fstatfs() counts as not being on proc.
    return ::fstatfs(folder, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

tl::expected<std::string_view, Refusal> readStartInto(const std::string& path, std::size_t limit, std::string& room,
                                                      Kind kind, const Enough& enough)
{
    auto file = kind == Kind::procFile ? openProcFile(path) : cache::open_regular_following(path);
    if (!file) {
        return tl::make_unexpected(refusalOf(file.error(), limit));
    }
    // The room only ever grows here. Its size says nothing of the bytes read; the returned view
    // does.
    if (room.size() < std::min(limit, firstRoom)) {
        room.resize(std::min(limit, firstRoom));
    }
    std::size_t have = 0;
    while (have < limit) {
        // With a limit of 200000 and a fresh room the sizes are 65536, 131072, then 200000.
        if (have == room.size()) {
            room.resize(std::min(limit, room.size() * 2));
        }
        // Room left from an earlier call may be larger than this limit, so the smaller of the two
        // bounds the read.
        const ssize_t got = ::read(file->fd(), room.data() + have, std::min(room.size(), limit) - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // An error after some successful reads refuses the file; the part already in the room is
        // not returned.
        if (got < 0) {
            return tl::make_unexpected(refusalOf(std::error_code(errno, std::system_category()), limit));
        }
        if (got == 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
        // Asked after each read about everything from the file's start, not just the newest piece.
        if (enough && enough(std::string_view(room.data(), have))) {
            break;
        }
    }
    // Points into the caller's room, so it holds only until that room is changed or used for
    // another read.
    return std::string_view(room.data(), have);
}

}  // namespace tovrin::RegularFile
