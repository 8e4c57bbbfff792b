/*
 * Chooses the location backend at start-up and hands out the scripted answers of the in-memory
 * fake. The simulated world takes only a folder, while the GeoClue one receives the defaults, the
 * question and the log. In the fake, reads queue up as callbacks with a parallel list of answered
 * flags, and state is stored before its signal goes out.
 */
#include "TovrinPlatform/LocationManager.hpp"

#include "TovrinPlatform/ClamshellFacilities.hpp"
#include "TovrinPlatform/GeoClueLocationManager.hpp"
#include "TovrinPlatform/SimulatedLocationManager.hpp"

#include <QDBusConnection>

#include <utility>

namespace tovrin {

// ---- choice ------------------------------------------------------------------------

std::shared_ptr<LocationManager> makeLocationManager(std::shared_ptr<UserDefaults> defaults,
                                                     std::shared_ptr<LocationQuestion> question,
                                                     std::shared_ptr<SystemLog> systemLog)
{
    if (qEnvironmentVariable("TOVRIN_PLATFORM") == QLatin1String("sim")) {
        return std::make_shared<SimulatedLocationManager>(simulatedWorldFolder());
    }
    return std::make_shared<GeoClueLocationManager>(QDBusConnection::systemBus(), std::move(defaults),
                                                    std::move(question), std::move(systemLog));
}

// ---- fake ----------------------------------------------------------------------

void FakeLocationManager::answerServicesRead(std::size_t index, bool enabled)
{
    // Growing the flags to the list's size keeps earlier answers; an index past the end then does
    // nothing.
    answered_.resize(pendingServiceReads.size(), false);
    if (index < pendingServiceReads.size() && !answered_[index]) {
        // Set before the callback runs, so a nested answer to the same read is ignored.
        answered_[index] = true;
        auto done = pendingServiceReads[index];  // the call may ask again and grow the list
        done(enabled);
    }
}

void FakeLocationManager::answerServiceReads(bool enabled)
{
    // The size is read again on each pass, so reads added by a callback are answered too.
    for (std::size_t index = 0; index < pendingServiceReads.size(); ++index) {
        answerServicesRead(index, enabled);
    }
}

void FakeLocationManager::changeAuthorization(LocationAuthorizationStatus newStatus)
{
    status = newStatus;
    emit authorizationChanged();
}

void FakeLocationManager::deliver(std::optional<LocationReading> reading)
{
    lastLocation = std::move(reading);
    emit locationUpdated();
}

}  // namespace tovrin
