#include "TovrinPlatform/RegularFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovrin::RegularFile {

namespace {

Refusal systemRefusal(int error)
{
    return {error, std::strerror(error)};
}

// Reads up to `limit` bytes, one more when `refuseBeyond` to tell a longer file.
tl::expected<Identified, Refusal> readFrom(const std::string& path, std::size_t limit, bool refuseBeyond)
{
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return tl::make_unexpected(systemRefusal(errno));
    }
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } closed{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return tl::make_unexpected(systemRefusal(errno));
    }
    if (S_ISDIR(status.st_mode)) {
        return tl::make_unexpected(systemRefusal(EISDIR));
    }
    if (!S_ISREG(status.st_mode)) {
        return tl::make_unexpected(Refusal{0, "not a regular file"});
    }
    const std::size_t wanted = refuseBeyond ? limit + 1 : limit;
    Identified read;
    read.device = static_cast<std::uint64_t>(status.st_dev);
    read.inode = static_cast<std::uint64_t>(status.st_ino);
    std::string& bytes = read.bytes;
    char buffer[65536];
    while (bytes.size() < wanted) {
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, wanted - bytes.size()));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return tl::make_unexpected(systemRefusal(errno));
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (refuseBeyond && bytes.size() > limit) {
        return tl::make_unexpected(Refusal{EFBIG, "larger than " + std::to_string(limit) + " bytes"});
    }
    return read;
}

}  // namespace

bool Refusal::missing() const
{
    return error == ENOENT;
}

tl::expected<std::string, Refusal> readWhole(const std::string& path, std::size_t limit)
{
    return readFrom(path, limit, true).map([](Identified read) { return std::move(read.bytes); });
}

tl::expected<Identified, Refusal> readWholeIdentified(const std::string& path, std::size_t limit)
{
    return readFrom(path, limit, true);
}

tl::expected<std::string, Refusal> readStart(const std::string& path, std::size_t limit)
{
    return readFrom(path, limit, false).map([](Identified read) { return std::move(read.bytes); });
}

}  // namespace tovrin::RegularFile
