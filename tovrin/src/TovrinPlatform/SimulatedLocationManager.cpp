/*
 * Plays the location service from the "location" object of the world file. Status queries and
 * requests parse the file afresh through locationIn, so an edit counts from the next query on. Of
 * what was read, the object keeps just the last announced switch and authorization in seen_ and
 * the last delivered position in location_. File events and an answered authorization request both
 * lead to worldChanged, which announces a difference from seen_. The switch query and the position
 * request answer from a zero timer, after the call has returned.
 */
#include "TovrinPlatform/SimulatedLocationManager.hpp"

#include "TovrinPlatform/SimulatedWorldFile.hpp"

#include <QTimer>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace tovrin {

namespace {

constexpr const char* worldFileName = "world.json";

// The defaults are what a missing or unreadable world yields, since locationIn then returns this
// untouched.
struct SimulatedLocation {
    bool servicesEnabled = true;
    LocationAuthorizationStatus authorization = LocationAuthorizationStatus::notDetermined;
    std::optional<LocationAuthorizationStatus> requestAnswer;
    std::optional<LocationReading> fix;  // timestamp holds the age, in seconds
};

std::string worldPath(const std::string& folder)
{
    return folder + "/" + worldFileName;
}

// The world as an object: empty when missing, none when it cannot be read as
// one (the radio, which reads the same file, says why).
std::optional<nlohmann::json> readWorldFile(const std::string& folder)
{
    auto world = SimulatedWorldFile(folder).read();
    if (!world) {
        return std::nullopt;
    }
    return std::move(*world);
}

// Takes JSON integers alone: a missing key, a text such as "3" or a fraction such as 3.0 gives
// none, which leaves the fallback to the caller.
std::optional<LocationAuthorizationStatus> statusIn(const nlohmann::json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    return static_cast<LocationAuthorizationStatus>(found->get<std::int32_t>());
}

// Each member falls back on its own, so one of the wrong type does not spoil the others. A "fix"
// that is an empty object still counts as a position: 0, 0, accuracy -1 and age 0; a null one does
// not.
SimulatedLocation locationIn(const std::optional<nlohmann::json>& world)
{
    SimulatedLocation result;
    if (!world) {
        return result;
    }
    auto section = world->find("location");
    if (section == world->end() || !section->is_object()) {
        return result;
    }
    if (auto services = section->find("servicesEnabled"); services != section->end() && services->is_boolean()) {
        result.servicesEnabled = services->get<bool>();
    }
    result.authorization = statusIn(*section, "authorization").value_or(LocationAuthorizationStatus::notDetermined);
    result.requestAnswer = statusIn(*section, "requestAnswer");
    if (auto fix = section->find("fix"); fix != section->end() && fix->is_object()) {
        auto number = [&](const char* key, double fallback) {
            auto found = fix->find(key);
            return found != fix->end() && found->is_number() ? found->get<double>() : fallback;
        };
        result.fix = LocationReading{number("latitude", 0), number("longitude", 0), number("accuracy", -1),
                                     ReferenceClock::fromSeconds(number("ageSeconds", 0))};
    }
    return result;
}

}  // namespace

SimulatedLocationManager::SimulatedLocationManager(std::string worldFolder, Clock clock, QObject* parent)
    : LocationManager(parent), worldFolder_(std::move(worldFolder)), clock_(std::move(clock))
{
    const auto now = locationIn(readWorldFile(worldFolder_));
    // Taken before the signals are connected, so the state found at the start is not announced as
    // a change.
    seen_ = {now.servicesEnabled, now.authorization};
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &SimulatedLocationManager::worldChanged);
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &SimulatedLocationManager::worldChanged);
    watch();
}

void SimulatedLocationManager::watch()
{
    // The folder sees the file replaced by a rename; the file sees writes in place.
    for (const auto& path : {worldFolder_, worldPath(worldFolder_)}) {
        const QString name = QString::fromStdString(path);
        // Safe to repeat: paths already watched are passed over, and one that does not exist yet
        // is left for a later call.
        if (!watcher_.files().contains(name) && !watcher_.directories().contains(name) &&
            std::filesystem::exists(path)) {
            watcher_.addPath(name);
        }
    }
}

void SimulatedLocationManager::worldChanged()
{
    // QFileSystemWatcher drops a file that was removed or renamed over, so the new file has to be
    // added again before the next edit.
    watch();
    const auto now = locationIn(readWorldFile(worldFolder_));
    const std::pair<bool, LocationAuthorizationStatus> state{now.servicesEnabled, now.authorization};
    // One save can raise several events, and the timer in requestAuthorization may add another;
    // the comparison turns them into one announcement. An edit to "fix" alone announces nothing.
    if (state != seen_) {
        seen_ = state;
        emit authorizationChanged();
    }
}

void SimulatedLocationManager::readServicesEnabled(std::function<void(bool)> done)
{
    // The file is read when the timer fires, not when the call is made. With this object as
    // context, `done` is not called once the manager is destroyed.
    QTimer::singleShot(0, this, [this, done = std::move(done)] {
        done(locationIn(readWorldFile(worldFolder_)).servicesEnabled);
    });
}

LocationAuthorizationStatus SimulatedLocationManager::authorizationStatus() const
{
    return locationIn(readWorldFile(worldFolder_)).authorization;
}

void SimulatedLocationManager::requestAuthorization()
{
    // The answer goes in as the world says it when it is asked: a person's
    // edit of the world meanwhile is kept, and decides.
    bool answered = false;
    const auto written = SimulatedWorldFile(worldFolder_).update([&](nlohmann::json& world) {
        const auto location = locationIn(world);
        // Just an undetermined state with an answer at hand is changed. Otherwise false leaves the
        // file unwritten, and the request stays without an announcement.
        if (location.authorization != LocationAuthorizationStatus::notDetermined || !location.requestAnswer) {
            return false;
        }
        auto& section = world["location"];
        if (!section.is_object()) {
            section = nlohmann::json::object();
        }
        section["authorization"] = static_cast<std::int32_t>(*location.requestAnswer);
        answered = true;
        return true;
    });
    // update also succeeds when the change declined to write, so its result alone does not show
    // that an answer went in.
    if (written && answered) {
        // Announced now rather than when the watcher notices, which it may not
        // where the folder did not exist before.
        QTimer::singleShot(0, this, &SimulatedLocationManager::worldChanged);
    }
}

void SimulatedLocationManager::requestLocation()
{
    QTimer::singleShot(0, this, [this] {
        const auto fix = locationIn(readWorldFile(worldFolder_)).fix;
        if (!fix) {
            emit locationFailed();
            return;
        }
        LocationReading reading = *fix;
        // The fix carries its age as a timestamp, so 30 in "ageSeconds" becomes a moment 30
        // seconds before the clock's present.
        reading.timestamp = clock_() - ReferenceClock::duration(ReferenceClock::seconds(fix->timestamp));
        // Stored before the signal, so that a slot calling location() gets the new reading. A
        // failed request leaves the earlier reading in place.
        location_ = reading;
        emit locationUpdated();
    });
}

}  // namespace tovrin
