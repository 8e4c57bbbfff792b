#include "TovrinPlatform/SimulatedWorldFile.hpp"

#include "support/json_depth.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovrin {

SimulatedWorldFile::SimulatedWorldFile(std::string folder)
    : folder_(std::move(folder))
    , path_(folder_ + "/world.json")
{
}

namespace {

namespace replace_file = orvane::support::replace_file;

// The world as read, with the file it came from.
struct ReadWorld {
    nlohmann::json world = nlohmann::json::object();
    replace_file::ReadBefore from;
};

tl::expected<ReadWorld, std::string> readWorld(const std::string& path)
{
    // Without blocking: a named pipe in the file's place is refused, not waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return ReadWorld{};
        }
        return tl::make_unexpected(path + ": " + std::strerror(errno));
    }
    ReadWorld out;
    std::string& text = out.from.bytes;
    struct stat status {};
    const char* refused = nullptr;
    if (::fstat(fd, &status) != 0) {
        refused = std::strerror(errno);
    } else if (S_ISDIR(status.st_mode)) {
        refused = std::strerror(EISDIR);
    } else if (!S_ISREG(status.st_mode)) {
        refused = "not a regular file";
    } else {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                refused = std::strerror(errno);
                break;
            }
            if (got == 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    if (refused != nullptr) {
        return tl::make_unexpected(path + ": " + refused);
    }
    out.from.existed = true;
    out.from.device = static_cast<std::uint64_t>(status.st_dev);
    out.from.inode = static_cast<std::uint64_t>(status.st_ino);
    if (const auto deep = orvane::support::json_depth::too_deep_at(text)) {
        return tl::make_unexpected(path + " is not a JSON object: " + orvane::support::json_depth::too_deep_message(*deep));
    }
    out.world = nlohmann::json::parse(text, nullptr, false);
    if (out.world.is_discarded() || !out.world.is_object()) {
        return tl::make_unexpected(path + " is not a JSON object");
    }
    return out;
}

}  // namespace

tl::expected<nlohmann::json, std::string> SimulatedWorldFile::read() const
{
    auto read = readWorld(path_);
    if (!read) {
        return tl::make_unexpected(read.error());
    }
    return std::move(read->world);
}

tl::expected<void, std::string> SimulatedWorldFile::replace(const std::string& key, const nlohmann::json& value) const
{
    return update([&](nlohmann::json& world) {
        world[key] = value;
        return true;
    });
}

tl::expected<void, std::string> SimulatedWorldFile::update(const std::function<bool(nlohmann::json&)>& change) const
{
    // A few rounds at most: each lost round means the file was saved just then.
    for (int round = 0; round < 5; ++round) {
        auto read = readWorld(path_);
        if (!read) {
            return tl::make_unexpected(read.error());
        }
        if (!change(read->world)) {
            return {};
        }
        std::error_code ignored;
        std::filesystem::create_directories(folder_, ignored);
        const std::string text = read->world.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        auto replaced = replaceWorldFileOver(path_, text, read->from);
        if (replaced || replaced.error().error != ESTALE) {
            return replaced ? tl::expected<void, std::string>() : tl::make_unexpected(replaced.error().message());
        }
    }
    return tl::make_unexpected(path_ + " was saved by someone else each time it was written");
}

}  // namespace tovrin
