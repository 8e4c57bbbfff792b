// The application adopts the stored Tailscale mode at launch, runs the
// keeper with the "tailscale" feature and writes its events to the activity
// log under "Tailscale".

#include "ShellTestSupport.hpp"

#include <gtest/gtest.h>

namespace tovrin {
namespace {

using namespace shelltesting;
using testing::eventually;

TEST(TailscaleWiring, TheKeeperRunsWithItsFeatureAndLogsItsEvents)
{
    Shell shell;
    shell.defaults->setString("tailscale.mode.v1", "keepOn");
    shell.tailscale->current = TailscaleState::disconnected;
    shell.tailscale->afterSuccess = TailscaleState::connected;
    auto& app = shell.launch();
    auto& keeper = app.model().tailscale();
    EXPECT_EQ(keeper.mode(), TailscaleMode::keepOn);

    PlatformPreferences platform = app.wifi().platform();
    platform.plugins.insert(PlatformFeature::tailscale);
    app.wifi().setPlatform(platform);
    ASSERT_TRUE(eventually([&] { return keeper.state() == TailscaleState::connected && !keeper.isChecking(); }));
    EXPECT_EQ(shell.tailscale->count("connect"), 1u);

    std::vector<std::pair<std::string, std::string>> logged;
    for (const auto& entry : app.wifi().activityLog().entries()) {
        logged.emplace_back(entry.event, entry.detail);
    }
    // Newest first.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Tailscale", "Connected"}, {"Tailscale", "Disconnected"}, {"Tailscale", "Keep on"}};
    EXPECT_EQ(logged, expected);

    platform.plugins.erase(PlatformFeature::tailscale);
    app.wifi().setPlatform(platform);
    EXPECT_FALSE(keeper.isStarted());
}

}  // namespace
}  // namespace tovrin
