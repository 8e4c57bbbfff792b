/*
 * Reads the world file as one JSON object and writes changes back without losing a save made in
 * between. readWorld returns the parsed object together with the bytes and identity of the file it
 * came from. update passes that record to replaceWorldFileOver and starts again from a new read
 * when the result is ESTALE. replace is an update that sets one key.
 */
#include "TovrinPlatform/SimulatedWorldFile.hpp"

#include "TovrinPlatform/RegularFile.hpp"
#include "support/json_depth.hpp"

#include <cstdint>
#include <filesystem>
#include <utility>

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
    auto text = RegularFile::readWholeIdentified(path);
    if (!text) {
        // Just a missing file counts as an empty world. An empty file exists but does not parse,
        // so it is an error.
        if (text.error().missing()) {
            return ReadWorld{};
        }
        return tl::make_unexpected(path + ": " + text.error().reason);
    }
    ReadWorld out;
    out.from.bytes = std::move(text->bytes);
    out.from.existed = true;
    out.from.device = text->device;
    out.from.inode = text->inode;
    // Checked on the raw text, so a document nested too deeply is refused before it is parsed.
    if (const auto deep = orvane::support::json_depth::too_deep_at(out.from.bytes)) {
        return tl::make_unexpected(path + " is not a JSON object: " + orvane::support::json_depth::too_deep_message(*deep));
    }
    // With exceptions off, a syntax error comes back as a discarded value. A valid array such as
    // [1] is refused as well.
    out.world = nlohmann::json::parse(out.from.bytes, nullptr, false);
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

// `change` may run up to five times, each time on a newly read world, so it must depend on its
// argument and bear repetition.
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
        // Invalid UTF-8 in a string is written as the replacement character, where the default
        // handler would throw.
        const std::string text = read->world.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        auto replaced = replaceWorldFileOver(path_, text, read->from);
        if (replaced || replaced.error().error != ESTALE) {
            return replaced ? tl::expected<void, std::string>() : tl::make_unexpected(replaced.error().message());
        }
    }
    return tl::make_unexpected(path_ + " was saved by someone else each time it was written");
}

}  // namespace tovrin
