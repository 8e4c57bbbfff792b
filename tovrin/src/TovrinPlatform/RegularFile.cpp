#include "TovrinPlatform/RegularFile.hpp"

#include "support/cache.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace tovrin::RegularFile {

namespace {

namespace cache = orvane::support::cache;

Refusal refusalOf(const std::error_code& why, std::size_t limit)
{
    if (why == std::error_code(EFBIG, std::system_category())) {
        return {EFBIG, "larger than " + std::to_string(limit) + " bytes"};
    }
    if (why.category() == std::system_category()) {
        return {why.value(), std::strerror(why.value())};
    }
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

}  // namespace tovrin::RegularFile
