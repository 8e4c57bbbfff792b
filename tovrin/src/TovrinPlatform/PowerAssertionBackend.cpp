/*
 * Turns power assertion types into their written names and keeps assertions in one of two places:
 * a JSON file in a world folder, or a vector in memory. For the file, both create() and release()
 * go through the same cycle: read the list, change the copy, write it back whole. Nothing is
 * cached between calls, and no lock is taken between reading and writing, so the calls must not
 * overlap.
 */
#include "TovrinPlatform/PowerAssertionBackend.hpp"

#include "TovrinPlatform/RegularFile.hpp"
#include "support/json_depth.hpp"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

namespace tovrin {

std::string_view rawValue(PowerAssertionType type)
{
    switch (type) {
    case PowerAssertionType::preventUserIdleSystemSleep:
        return "PreventUserIdleSystemSleep";
    case PowerAssertionType::preventUserIdleDisplaySleep:
        return "PreventUserIdleDisplaySleep";
    }
    return "";
}

namespace {

// The list as stored; an absent or unreadable file holds nothing.
nlohmann::json readList(const QString& path)
{
    const auto data = RegularFile::readWhole(path.toStdString());
    if (!data) {
        return nlohmann::json::array();
    }
    // Tested before parsing, so a text nested too deep never becomes a tree that dump() would have
    // to walk level by level.
    if (orvane::support::json_depth::too_deep_at(*data)) {
        return nlohmann::json::array();
    }
    // With exceptions turned off, malformed text gives a discarded value; that is no array, so it
    // ends as an empty list too.
    auto list = nlohmann::json::parse(*data, nullptr, false);
    return list.is_array() ? list : nlohmann::json::array();
}

bool writeList(const QString& path, const nlohmann::json& list)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    const std::string text = list.dump(2) + "\n";
    file.write(text.data(), static_cast<qint64>(text.size()));
    // commit() puts the new text in place of the old file, and fails if an earlier write failed,
    // so the result of write() needs no test of its own.
    return file.commit();
}

}  // namespace

SimulatedPowerAssertionBackend::SimulatedPowerAssertionBackend(std::string worldFolder)
    : worldFolder_(std::move(worldFolder))
{
}

std::string SimulatedPowerAssertionBackend::path() const
{
    return worldFolder_ + "/power-assertions.json";
}

std::optional<PowerAssertionBackend::ID> SimulatedPowerAssertionBackend::create(PowerAssertionType type,
                                                                                const std::string& name)
{
    const QString file = QString::fromStdString(path());
    auto list = readList(file);
    ID next = 1;
    // The new identifier is one above the highest stored: 1 and 4 give 5, and the gap is not
    // filled. Entries without an unsigned id are passed over but stay in the list.
    for (const auto& entry : list) {
        if (entry.is_object() && entry.contains("id") && entry["id"].is_number_unsigned()) {
            next = std::max<ID>(next, entry["id"].get<ID>() + 1);
        }
    }
    list.push_back({{"id", next}, {"type", rawValue(type)}, {"name", name}});
    if (!writeList(file, list)) {
        return std::nullopt;
    }
    return next;
}

void SimulatedPowerAssertionBackend::release(ID id)
{
    const QString file = QString::fromStdString(path());
    auto list = readList(file);
    auto kept = nlohmann::json::array();
    for (const auto& entry : list) {
        const bool match = entry.is_object() && entry.contains("id") && entry["id"].is_number_unsigned() &&
                           entry["id"].get<ID>() == id;
        if (!match) {
            kept.push_back(entry);
        }
    }
    // An identifier that matched nothing leaves the file untouched.
    if (kept.size() != list.size()) {
        writeList(file, kept);
    }
}

std::optional<PowerAssertionBackend::ID> FakePowerAssertionBackend::create(PowerAssertionType type,
                                                                           const std::string& name)
{
    // Counted before the failure test, so refused attempts are included.
    ++creations;
    if (failCreation) {
        return std::nullopt;
    }
    const ID id = next_++;
    held.push_back({id, type, name});
    return id;
}

void FakePowerAssertionBackend::release(ID id)
{
    ++releases;
    std::erase_if(held, [id](const Held& entry) { return entry.id == id; });
}

}  // namespace tovrin
