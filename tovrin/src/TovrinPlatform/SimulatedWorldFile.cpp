#include "TovrinPlatform/SimulatedWorldFile.hpp"

#include "support/replace_file.hpp"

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

tl::expected<void, std::string> replaceWorldFile(const std::string& path, const std::string& text)
{
    namespace replace_file = orvane::support::replace_file;
    const std::string name = std::filesystem::path(path).filename().string();
    replace_file::Options options;
    options.links = replace_file::Links::Replace;
    options.new_mode = 0644;
    options.keep_mode = false;
    // What an older version left: "<name>.XXXXXX".
    options.old_temporary = [before = name + "."](std::string_view entry) {
        return replace_file::is_mkstemp_name(entry, before);
    };
    auto replaced = replace_file::replace(path, text, options);
    if (!replaced) {
        return tl::make_unexpected(replaced.error().message());
    }
    return {};
}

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
    return replaceWorldFile(path_, text);
}

}  // namespace tovrin
