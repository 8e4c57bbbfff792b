// The direct channel's tests run Chromium inside this process, so they have
// an application of their own, made before any test. scripts/in-loopback-netns
// runs them in a network namespace that holds only lo.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QStringList>

#include <unistd.h>

#include <string_view>

#include "TovrinDirectChannel/DirectChannels.hpp"
#include "testing/watched_run.hpp"

int main(int argc, char** argv)
{
    // Run from a copied tree by the module's own tests: asks for a channel
    // twice, as the application does, and ends.
    if (argc == 2 && std::string_view(argv[1]) == "--open-direct-channel-module") {
        QCoreApplication application(argc, argv);
        const auto channels = tovrin::directChannels();
        channels();
        channels();
        return 0;
    }
    // Watched as every test program is (testing/watched_run.hpp).
    return orvane::testing::watched::run(argc, argv, [&] {
        ::testing::InitGoogleTest(&argc, argv);
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // Host candidates on lo, which Chromium otherwise leaves out.
        // Chromium refuses its sandbox as root (containers run tests so).
        QStringList flags{QStringLiteral("--allow-loopback-in-peer-connection")};
        if (geteuid() == 0) flags << QStringLiteral("--no-sandbox");
        tovrin::prepareDirectChannels(flags);
        QGuiApplication application(argc, argv);
        const int result = RUN_ALL_TESTS();
        // The pages the tests let go, before the profile goes with the application.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return result;
    });
}
