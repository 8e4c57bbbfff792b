// One offline place search over the installed town data, as the place picker
// runs it off the main thread: the library's query, the region's ordering and
// the cut to 25 answers. Counter: the answers given.

#include "Tovrin/WiFi/GeonamesTowns.hpp"
#include "Tovrin/WiFi/PlaceSearch.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace tovrin;

void placeSearch(benchmark::State& state, const std::string& query)
{
    const geonames::Cancellation cancellation;
    const PlaceSearchRegion region{48.85, 2.35, PlaceSearchRegion::defaultSpan};
    std::size_t answers = 0;
    for (auto _ : state) {
        const auto result = geonames::query(query, cancellation);
        std::vector<GeonamesMatch> matches;
        for (const auto& town : result.towns) {
            matches.push_back({town.name, town.region, town.country, town.latitude, town.longitude});
        }
        const auto items = rankPlaces(matches, region);
        answers = items.size();
        benchmark::DoNotOptimize(items.data());
    }
    state.counters["answers"] = static_cast<double>(answers);
}

BENCHMARK_CAPTURE(placeSearch, Paris, std::string("Paris"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(placeSearch, nothing, std::string("Xqzzyqqvw"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(placeSearch, San, std::string("San"))->Unit(benchmark::kMillisecond);

}  // namespace
