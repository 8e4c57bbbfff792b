// One pass of the Wi-Fi engine's cycle on the main thread, the radio an
// in-memory fake that answers at once: 60 networks around, 20 scenes and 10
// rule sets of 10 rules. The machine stays where it is (the decision keeps
// the current network), so nothing is joined or logged: this is the steady
// cost of every timer tick.

#include "Tovrin/WiFiEngine/WiFiController.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/FakeWiFiRadio.hpp"
#include "TovrinPlatform/InMemoryUserDefaults.hpp"

#include "BenchApplication.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using namespace tovrin;

// Times `refresh` on a controller built wholly on fakes, so the figure is the engine's own work.
// `cycle` builds rules and scenes as model objects, encodes them into in-memory defaults under the
// controller's two keys, and then constructs the controller on that store. Location access is
// granted next, `start` follows, and the timed loop calls `refresh` by hand. `NoTimer` makes that
// possible: it reports the interval it was given and never fires, so no tick adds a pass of its
// own.
class NoTimer final : public EngineTimer {
public:
    explicit NoTimer(std::chrono::milliseconds every) : every_(every) {}
    std::chrono::milliseconds interval() const override { return every_; }

private:
    std::chrono::milliseconds every_;
};

void cycle(benchmark::State& state)
{
    bench::ensureApplication();

    auto fake = std::make_shared<FakeWiFiRadio>();
    std::vector<WiFiAccessPoint> around;
    for (int i = 0; i < 60; ++i) {
        // The third field runs from 40 to 99 and the flag is true for each third network, so 20 of
        // the 60 carry it.
        around.push_back({"Network-" + std::to_string(i), i % 3 == 0, 40 + i, "/ap/" + std::to_string(i)});
    }
    // The scan answer and the fake's own network name the same entry of `around`, so the two
    // sources agree on where the machine is.
    fake->scanAnswer = WiFiRadioReading{"wlan0", around, "Network-0"};
    fake->network = "Network-0";

    WiFiPreferences preferences("Default");
    preferences.mode = WiFiMode::force;
    preferences.sets.clear();
    for (int s = 0; s < 10; ++s) {
        WiFiRuleSet set("Set " + std::to_string(s));
        for (int r = 0; r < 10; ++r) {
            WiFiRule rule("Rule " + std::to_string(r));
            // Either part is enough. Network-0 to Network-9 are among the networks around, so the
            // `nearby` part can hold at whatever hour the benchmark runs.
            rule.condition = PlatformCondition(PlatformPredicate::group(
                PlatformMatch::any, {PlatformCondition(PlatformPredicate::time(480, 1080 + r)),
                                     PlatformCondition(PlatformPredicate::nearby("Network-" + std::to_string(r)))}));
            for (int n = 0; n < 3; ++n) {
                // The modulo keeps names within the 60 networks around: set 5, rule 9, n 2 gives
                // 61, hence Network-1. Sets 6 to 9 therefore name networks that earlier sets
                // already verified and starred.
                const std::string network = "Network-" + std::to_string((s * 10 + r + n) % 60);
                rule.networks.push_back(network);
                preferences.verify(network, network);
                preferences.setStar(network, true);
            }
            set.rules.push_back(rule);
        }
        preferences.sets.push_back(set);
    }
    // Set 0 is the selected one. Its first rule lists Network-0, the network the machine is
    // already on.
    preferences.selectedID = preferences.sets.front().id;
    PlatformPreferences platform(false);
    for (int i = 0; i < 20; ++i) {
        PlatformScene scene("Scene " + std::to_string(i));
        // The display name must match the one the `displays` service returns below, or this part
        // could not hold. The plugged-in part alternates, so even scenes ask for true and odd ones
        // for false.
        scene.condition = PlatformCondition(PlatformPredicate::group(
            PlatformMatch::all, {PlatformCondition(PlatformPredicate::weekdays({2, 3, 4, 5, 6})),
                                 PlatformCondition(PlatformPredicate::pluggedIn(i % 2 == 0)),
                                 PlatformCondition(PlatformPredicate::display("Studio Display"))}));
        scene.keepAwake = i % 4 == 0;
        platform.scenes.push_back(scene);
    }

    auto defaults = std::make_shared<InMemoryUserDefaults>();
    const std::string text = *coding::encodeDocument(preferences);
    defaults->setData(WiFiController::preferencesKey, UserDefaults::Data(text.begin(), text.end()));
    const std::string scenes = *coding::encodeDocument(platform);
    defaults->setData(WiFiController::platformKey, UserDefaults::Data(scenes.begin(), scenes.end()));
    auto location = std::make_shared<FakeLocationManager>();
    // The `timers` factory leaves the callback it receives unnamed and drops it, so the controller
    // has timers to hold but no pass starts behind the loop's back.
    WiFiController controller(WiFiController::Services{
        .defaults = defaults,
        .processes = nullptr,
        .systemLog = std::make_shared<CapturingSystemLog>(),
        .locationManager = location,
        .radio = std::make_shared<WiFiRadio>(WiFiRadio::Facilities{fake, nullptr, std::make_shared<FakePowerSource>()}),
        .displays = [] { return std::set<std::string>{"Studio Display"}; },
        .timers = [](std::chrono::milliseconds every, std::function<void()>) { return std::make_unique<NoTimer>(every); }});
    controller.agentState = [] { return std::optional<bool>(true); };
    // The status is set before `refreshAccess` so that the refresh can find it, and the service
    // read is answered before `start`, so the first pass does not begin with access undecided.
    location->status = LocationAuthorizationStatus::authorizedAlways;
    controller.location().refreshAccess();
    location->answerServiceReads(true);
    controller.start();
    for (auto _ : state) {
        controller.refresh();
        // A job still running after `refresh` means part of the pass was left for later and the
        // time would be too short. `SkipWithError` does not leave the loop by itself, hence the
        // `break`.
        if (controller.jobRunning()) {
            state.SkipWithError("the pass did not finish at once");
            break;
        }
    }
    // Both counters are totals for the run, not per pass, and include whatever `start` did. Joins
    // should read 0 while the current network is kept.
    state.counters["scans"] = fake->scans;
    state.counters["joins"] = static_cast<double>(fake->associations.size());
    controller.stop();
}
// CPU time is taken for the whole process, so work done on other threads counts too.
BENCHMARK(cycle)->Name("WiFi cycle (60 networks, 20 scenes, 10x10 rules)")->MeasureProcessCPUTime()->Unit(
    benchmark::kMicrosecond);

}  // namespace
