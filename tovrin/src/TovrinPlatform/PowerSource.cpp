/*
 * Answers whether the machine is on mains, either from a folder of supply entries or from the
 * "onAC" value of a simulated world. Both read afresh on each call and keep only their folder. In
 * the supply folder one online external supply settles the answer at once, while a battery only
 * counts after every entry has been seen.
 */
#include "TovrinPlatform/PowerSource.hpp"

#include "TovrinPlatform/RegularFile.hpp"
#include "TovrinPlatform/SimulatedWorldFile.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

namespace tovrin {

namespace {

// The first line of a small sysfs attribute, or none when it cannot be read.
std::optional<std::string> attribute(const std::filesystem::path& path)
{
    const auto text = RegularFile::readStart(path.string(), 4096);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    // "Mains\n" becomes "Mains"; without a line break find() gives npos and the whole text is
    // kept.
    return text->substr(0, text->find('\n'));
}

}  // namespace

SysfsPowerSource::SysfsPowerSource(std::string root)
    : root_(std::move(root))
{
}

std::optional<bool> SysfsPowerSource::onAC()
{
    std::error_code error;
    std::filesystem::directory_iterator entries(root_, error);
    if (error) {
        return std::nullopt;
    }
    bool battery = false;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error) {
            return std::nullopt;
        }
        const auto type = attribute(entries->path() / "type");
        if (!type) {
            continue;
        }
        // A mouse's or a headset's battery says nothing of the machine's power.
        if (attribute(entries->path() / "scope") == "Device") {
            continue;
        }
        if (*type == "Battery") {
            battery = true;
        } else if (*type == "Mains" || *type == "USB" || *type == "Wireless") {
            // An "online" that cannot be read gives none, which differs from "1", so the supply
            // counts as offline.
            if (attribute(entries->path() / "online") == "1") {
                return true;
            }
        }
    }
    // An offline mains supply beside no battery therefore still answers true.
    return !battery;
}

SimulatedPowerSource::SimulatedPowerSource(std::string worldFolder)
    : worldFolder_(std::move(worldFolder))
{
}

std::optional<bool> SimulatedPowerSource::onAC()
{
    auto world = SimulatedWorldFile(worldFolder_).read();
    if (!world) {
        return std::nullopt;
    }
    auto found = world->find("onAC");
    if (found == world->end()) {
        return true;
    }
    if (found->is_boolean()) {
        return found->get<bool>();
    }
    // A null, a number or a string lands here.
    return std::nullopt;
}

}  // namespace tovrin
