#include "TovrinPlatform/SimulatedWorldFile.hpp"

#include <cerrno>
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

tl::expected<nlohmann::json, std::string> SimulatedWorldFile::read() const
{
    // Without blocking: a named pipe in the file's place is refused, not waited on.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return nlohmann::json::object();
        }
        return tl::make_unexpected(path_ + ": " + std::strerror(errno));
    }
    std::string text;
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
        return tl::make_unexpected(path_ + ": " + refused);
    }
    auto world = nlohmann::json::parse(text, nullptr, false);
    if (world.is_discarded() || !world.is_object()) {
        return tl::make_unexpected(path_ + " is not a JSON object");
    }
    return world;
}

tl::expected<void, std::string> SimulatedWorldFile::replace(const std::string& key, const nlohmann::json& value) const
{
    auto world = read();
    if (!world) {
        return tl::make_unexpected(world.error());
    }
    (*world)[key] = value;
    std::error_code ignored;
    std::filesystem::create_directories(folder_, ignored);
    const std::string text = world->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return replaceWorldFile(path_, text);
}

}  // namespace tovrin
