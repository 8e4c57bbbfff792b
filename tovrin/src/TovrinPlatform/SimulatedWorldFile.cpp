#include "TovrinPlatform/SimulatedWorldFile.hpp"

#include "TovrinPlatform/RegularFile.hpp"

#include <filesystem>
#include <utility>

namespace tovrin {

SimulatedWorldFile::SimulatedWorldFile(std::string folder)
    : folder_(std::move(folder))
    , path_(folder_ + "/world.json")
{
}

tl::expected<nlohmann::json, std::string> SimulatedWorldFile::read() const
{
    const auto text = RegularFile::readWhole(path_);
    if (!text) {
        if (text.error().missing()) {
            return nlohmann::json::object();
        }
        return tl::make_unexpected(path_ + ": " + text.error().reason);
    }
    auto world = nlohmann::json::parse(*text, nullptr, false);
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
