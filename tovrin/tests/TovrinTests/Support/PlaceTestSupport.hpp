/*
 * Searches are recorded rather than answered: a test takes the stored callback from the call list
 * and runs it when it wants results to arrive. The location side works alike, with access, fixes
 * and the time all set by the test.
 */
#pragma once
// Fixtures of the condition editor's and place picker's tests: a place search
// that answers when the test says, virtual 0.5-second waits (VirtualTimers),
// and a location object over the fake location manager.

#include "Tovrin/WiFi/PlaceSearch.hpp"
#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "Tovrin/WiFiEngine/WiFiLocation.hpp"
#include "TovrinPlatform/LocationManager.hpp"
#include "VirtualTimers.hpp"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tovrin::testing {

class FakePlaceSearch final : public PlaceSearch {
public:
    class Run final : public PlaceSearchRun {
    public:
        // Only raises the flag; the stored callback stays callable, so a test can still deliver a
        // late answer to a cancelled search.
        void cancel() override { cancelled = true; }
        bool cancelled = false;
    };
    struct Call {
        std::string query;
        std::optional<PlaceSearchRegion> region;
        Done done;
        std::shared_ptr<Run> run;
    };

    std::shared_ptr<PlaceSearchRun> start(const std::string& query, std::optional<PlaceSearchRegion> region,
                                          Done done) override
    {
        // The caller and the recorded call share this run, so a cancel by the caller shows in
        // `calls`.
        auto run = std::make_shared<Run>();
        calls.push_back({query, region, std::move(done), run});
        return run;
    }
    std::shared_ptr<const std::vector<MapTown>> towns() override
    {
        return std::make_shared<const std::vector<MapTown>>(std::vector<MapTown>{{"Paris", 48.85341, 2.3488, 2138551}});
    }

    std::vector<Call> calls;
};

struct LocationFixture {
    ReferenceDate now = ReferenceClock::fromSeconds(820000000);
    std::shared_ptr<FakeLocationManager> manager = std::make_shared<FakeLocationManager>();
    // Declared after `manager`, which it is built from. The clock captures `this`, so a copied
    // fixture's location would still read the original's `now`.
    WiFiLocation location{manager, [this] { return now; }};

    void setAccess(LocationAuthorizationStatus status, bool servicesOn = true)
    {
        // Set before the refresh, so that a status read there is the new one.
        manager->status = status;
        location.refreshAccess();
        manager->answerServiceReads(servicesOn);
    }
    void deliverFix(double latitude, double longitude)
    {
        // Stamped with the current `now`; advancing `now` by 60 seconds afterwards makes this fix
        // 60 seconds old.
        manager->deliver(LocationReading{latitude, longitude, 30, now});
    }
};

}  // namespace tovrin::testing
