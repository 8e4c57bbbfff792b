#pragma once
// Place search for the place picker: a query, an optional region to prefer,
// and an answer of items (name, title, coordinate) or a failure. Offline: the
// queries never leave the machine (an online geocoder would hand the user's
// places to a third party).
//
// Runs are started and answered on the main thread; a cancelled run may still
// answer, and its caller drops that answer (it knows which run is current).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QThreadPool>

namespace tovrin {

struct PlaceSearchItem {
    std::optional<std::string> name;
    // "region, country", or what of it is known.
    std::optional<std::string> title;
    double latitude = 0;
    double longitude = 0;

    friend bool operator==(const PlaceSearchItem&, const PlaceSearchItem&) = default;
};

// A rectangle of `span` metres north–south and east–west around a centre.
struct PlaceSearchRegion {
    static constexpr double defaultSpan = 40000;
    double latitude = 0;
    double longitude = 0;
    double span = defaultSpan;

    bool contains(double latitude, double longitude) const;
};

enum class PlaceSearchFailure {
    notFound,     // the search ran and nothing matched
    unavailable,  // the search could not run
};

struct PlaceSearchAnswer {
    std::vector<PlaceSearchItem> items;
    std::optional<PlaceSearchFailure> failure;
};

// A town drawn on the map.
struct MapTown {
    std::string name;
    double latitude = 0;
    double longitude = 0;
    std::uint32_t population = 0;
};

class PlaceSearchRun {
public:
    virtual ~PlaceSearchRun() = default;
    virtual void cancel() = 0;
};

class PlaceSearch {
public:
    using Done = std::function<void(PlaceSearchAnswer)>;

    virtual ~PlaceSearch() = default;
    // `done` runs once, later, on the main thread.
    virtual std::shared_ptr<PlaceSearchRun> start(const std::string& query, std::optional<PlaceSearchRegion> region,
                                                  Done done) = 0;
    // The towns to label on the map, most populous first.
    virtual std::shared_ptr<const std::vector<MapTown>> towns() = 0;
};

// The most answers a search gives.
inline constexpr std::size_t placeSearchLimit = 25;

// Towns of the offline data: the library's order, those inside the region
// first, at most `placeSearchLimit`.
struct GeonamesMatch {
    std::string name;
    std::string region;
    std::string country;
    double latitude = 0;
    double longitude = 0;
};
std::vector<PlaceSearchItem> rankPlaces(const std::vector<GeonamesMatch>& matches,
                                        const std::optional<PlaceSearchRegion>& region);

// Over Debian's libgeonames; each query runs on a worker thread of its own
// pool. Destroying it cancels the running queries and waits for them.
class GeonamesPlaceSearch final : public PlaceSearch {
public:
    GeonamesPlaceSearch();
    ~GeonamesPlaceSearch() override;

    std::shared_ptr<PlaceSearchRun> start(const std::string& query, std::optional<PlaceSearchRegion> region,
                                          Done done) override;
    std::shared_ptr<const std::vector<MapTown>> towns() override;

private:
    struct Alive {};
    QThreadPool pool_;
    // Answers reach the main thread only while this lives.
    std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
    std::vector<std::weak_ptr<PlaceSearchRun>> runs_;
};

// The application's one offline search.
std::shared_ptr<PlaceSearch> defaultPlaceSearch();

}  // namespace tovrin
