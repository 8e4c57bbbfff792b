#include "TovrinPlatform/SimulatedWorldFile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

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
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) {
            return nlohmann::json::object();
        }
        return tl::make_unexpected(path_ + ": " + std::strerror(errno));
    }
    std::stringstream text;
    text << in.rdbuf();
    auto world = nlohmann::json::parse(text.str(), nullptr, false);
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
    std::string temporary = path_ + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        return tl::make_unexpected("cannot write " + path_ + ": " + std::strerror(errno));
    }
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    written = (fchmod(fd, 0644) == 0) && written;
    written = (close(fd) == 0) && written;
    if (!written || std::rename(temporary.c_str(), path_.c_str()) != 0) {
        const int saved = errno;
        unlink(temporary.c_str());
        return tl::make_unexpected("cannot write " + path_ + ": " + std::strerror(saved));
    }
    return {};
}

}  // namespace tovrin
