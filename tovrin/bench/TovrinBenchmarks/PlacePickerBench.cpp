// The place picker on the main thread, its map labelling the installed towns
// (offscreen platform): opening it, up to its first paint at the whole
// world's view, and the first "Use current location" in it (allowed, no fix
// yet). The lookup disables the button, which hands the keyboard focus on to
// the map's zoom-in button, so the map paints again under that button's
// corner. CPU: the main thread's.

#include "Tovrin/WiFi/PlaceSearch.hpp"
#include "Tovrin/WiFi/WiFiPlacePicker.hpp"
#include "Tovrin/WiFiEngine/WiFiLocation.hpp"
#include "TovrinPlatform/LocationManager.hpp"

#include "BenchApplication.hpp"

#include <benchmark/benchmark.h>

#include <QAbstractButton>
#include <QCoreApplication>

#include <memory>

namespace {

using namespace tovrin;

// A few rounds of events: the window shown, laid out and painted.
void settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
    }
}

// Allowed, the switch read, no fix yet.
struct Location {
    std::shared_ptr<FakeLocationManager> manager = std::make_shared<FakeLocationManager>();
    WiFiLocation location{manager};

    Location()
    {
        manager->status = LocationAuthorizationStatus::authorizedAlways;
        location.refreshAccess();
        manager->answerServiceReads(true);
    }
};

std::unique_ptr<WiFiPlacePicker> openPicker(Location& where)
{
    auto picker =
        std::make_unique<WiFiPlacePicker>(std::nullopt, where.location, [](PlatformPlace) {}, defaultPlaceSearch());
    picker->show();
    settle();
    return picker;
}

void placePickerOpen(benchmark::State& state)
{
    bench::ensureApplication();
    Location where;
    // The towns are read once per process, before the first opening.
    benchmark::DoNotOptimize(defaultPlaceSearch()->towns());
    for (auto _ : state) {
        auto picker = openPicker(where);
        state.PauseTiming();
        picker.reset();
        settle();
        state.ResumeTiming();
    }
}

void placePickerUseCurrentLocation(benchmark::State& state)
{
    bench::ensureApplication();
    Location where;
    benchmark::DoNotOptimize(defaultPlaceSearch()->towns());
    for (auto _ : state) {
        state.PauseTiming();
        auto picker = openPicker(where);
        auto* here = picker->findChild<QAbstractButton*>("useCurrentLocation");
        state.ResumeTiming();
        // As a mouse click: the press gives the button the focus.
        here->setFocus(Qt::MouseFocusReason);
        here->click();
        settle();
        state.PauseTiming();
        if (!picker->locating()) {
            state.SkipWithError("the picker is not locating");
        }
        picker.reset();
        settle();
        state.ResumeTiming();
    }
}

BENCHMARK(placePickerOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(placePickerUseCurrentLocation)->Unit(benchmark::kMillisecond);

}  // namespace
