/*
 * Answers place queries from offline town data on worker threads and hands the results to the main
 * thread. A query passes through the library lookup, then the ranking that puts towns near the
 * preferred region first, then a queued call on the application object that runs the caller's
 * callback. The search keeps weak references to its runs so that destruction can cancel the live
 * ones, and a liveness token, dropped at the same moment, stops answers still in the event queue
 * from arriving afterwards.
 */
#include "Tovrin/WiFi/PlaceSearch.hpp"

#include "Tovrin/WiFi/GeonamesTowns.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tovrin {

namespace {

// Metres along a meridian per degree of latitude (mean), and along the
// equator per degree of longitude.
constexpr double metresPerDegreeLatitude = 111132.954;
constexpr double metresPerDegreeLongitude = 111319.491;

class GeonamesRun final : public PlaceSearchRun {
public:
    void cancel() override { cancellation.cancel(); }
    geonames::Cancellation cancellation;
};

std::optional<std::string> title(const GeonamesMatch& match)
{
    if (!match.region.empty() && !match.country.empty()) {
        return match.region + ", " + match.country;
    }
    if (!match.region.empty()) {
        return match.region;
    }
    if (!match.country.empty()) {
        return match.country;
    }
    return std::nullopt;
}

}  // namespace

// Compares in degrees, so the half span is turned into degrees first. With the default 40000 m
// span, half is 20000 m, about 0.18° of latitude; at latitude 60 a degree of longitude is half as
// long, so about 0.36° of longitude is allowed.
bool PlaceSearchRegion::contains(double lat, double lon) const
{
    const double half = span / 2;
    const double latitudeHalf = half / metresPerDegreeLatitude;
    if (std::fabs(lat - latitude) > latitudeHalf) {
        return false;
    }
    const double cosine = std::cos(latitude * std::numbers::pi / 180);
    if (cosine <= 1e-9) {
        return true;  // at a pole every longitude is near
    }
    const double longitudeHalf = half / (metresPerDegreeLongitude * cosine);
    double difference = std::fabs(lon - longitude);
    // Takes the short way round the globe: 179.9 and -179.9 differ by 359.8 on paper but by 0.2
    // across the date line.
    difference = std::min(difference, 360 - difference);
    return difference <= longitudeHalf;
}

std::vector<PlaceSearchItem> rankPlaces(const std::vector<GeonamesMatch>& matches,
                                        const std::optional<PlaceSearchRegion>& region)
{
    std::vector<const GeonamesMatch*> ordered;
    ordered.reserve(matches.size());
    for (const auto& match : matches) {
        ordered.push_back(&match);
    }
    if (region) {
        // A stable partition moves the towns inside the region to the front and leaves the
        // library's order as it was within both halves.
        std::stable_partition(ordered.begin(), ordered.end(), [&](const GeonamesMatch* match) {
            return region->contains(match->latitude, match->longitude);
        });
    }
    std::vector<PlaceSearchItem> items;
    for (const auto* match : ordered) {
        // The limit applies after the partition, so a town inside the region gets in even when the
        // library listed it beyond the first 25.
        if (items.size() == placeSearchLimit) {
            break;
        }
        items.push_back(PlaceSearchItem{match->name.empty() ? std::nullopt : std::optional(match->name), title(*match),
                                        match->latitude, match->longitude});
    }
    return items;
}

GeonamesPlaceSearch::GeonamesPlaceSearch() { pool_.setMaxThreadCount(2); }

GeonamesPlaceSearch::~GeonamesPlaceSearch()
{
    for (const auto& weak : runs_) {
        if (auto run = weak.lock()) {
            run->cancel();
        }
    }
    // Dropped before the wait, so answers the last workers post while the pool drains find no
    // token and are discarded.
    alive_.reset();
    pool_.waitForDone();
}

std::shared_ptr<PlaceSearchRun> GeonamesPlaceSearch::start(const std::string& query,
                                                           std::optional<PlaceSearchRegion> region, Done done)
{
    auto run = std::make_shared<GeonamesRun>();
    // Finished runs that nobody holds any more leave the list here, or it would grow with each
    // search.
    std::erase_if(runs_, [](const auto& weak) { return weak.expired(); });
    runs_.push_back(run);
    std::weak_ptr<Alive> alive = alive_;
    // The worker shares ownership of the run, so its cancellation outlives a caller that lets go
    // of the returned pointer.
    pool_.start([run, query, region, alive, done = std::move(done)]() mutable {
        const geonames::QueryResult result = geonames::query(query, run->cancellation);
        PlaceSearchAnswer answer;
        if (result.failed) {
            answer.failure = PlaceSearchFailure::unavailable;
        } else {
            std::vector<GeonamesMatch> matches;
            matches.reserve(result.towns.size());
            for (const auto& town : result.towns) {
                matches.push_back({town.name, town.region, town.country, town.latitude, town.longitude});
            }
            answer.items = rankPlaces(matches, region);
            if (answer.items.empty()) {
                answer.failure = PlaceSearchFailure::notFound;
            }
        }
        auto* application = QCoreApplication::instance();
        if (application == nullptr) {
            return;
        }
        QMetaObject::invokeMethod(
            application,
            [alive, done = std::move(done), answer = std::move(answer)]() mutable {
                // Tested when the queued call runs, not when it is posted, because the search may
                // be destroyed in between.
                if (alive.lock() != nullptr) {
                    done(std::move(answer));
                }
            },
            Qt::QueuedConnection);
    });
    return run;
}

std::shared_ptr<const std::vector<MapTown>> GeonamesPlaceSearch::towns()
{
    // Built at the first call and shared by all instances; towns of equal population keep the
    // library's order.
    static const std::shared_ptr<const std::vector<MapTown>> list = [] {
        const auto all = geonames::allTowns();
        auto result = std::make_shared<std::vector<MapTown>>();
        result->reserve(all->size());
        for (const auto& town : *all) {
            result->push_back({town.name, town.latitude, town.longitude, town.population});
        }
        std::stable_sort(result->begin(), result->end(),
                         [](const MapTown& a, const MapTown& b) { return a.population > b.population; });
        return result;
    }();
    return list;
}

std::shared_ptr<PlaceSearch> defaultPlaceSearch()
{
    static const std::shared_ptr<PlaceSearch> search = std::make_shared<GeonamesPlaceSearch>();
    return search;
}

}  // namespace tovrin
