// The simulated world's wakes: a rise of "wakes" in world.json is one wake,
// seen through the file's changes whatever way the file is written.

#include "Common/CoroutineTesting.hpp"

#include "Common/Eventually.hpp"
#include "TovrinPlatform/WakeNotifier.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace tovrin {
namespace {

bool pollUntil(const std::function<bool()>& done, int milliseconds = 15000)
{
    return testing::eventually(done, std::chrono::milliseconds(milliseconds));
}

class SimulatedWakeTest : public ::testing::Test {
protected:
    SimulatedWakeTest() { testing::ensureCoreApplication(); }

    std::string path() const { return folder.path().toStdString() + "/world.json"; }

    void replaceWorld(const std::string& text)
    {
        std::ofstream(path() + ".new") << text;
        std::filesystem::rename(path() + ".new", path());
    }

    void rewriteWorld(const std::string& text) { std::ofstream(path(), std::ios::trunc) << text; }

    QTemporaryDir folder;
};

TEST_F(SimulatedWakeTest, EveryRiseOfTheCounterIsOneWakeHoweverTheFileIsWritten)
{
    replaceWorld(R"({"wakes": 2})");
    SimulatedWakeNotifier notifier(folder.path().toStdString());
    int wakes = 0;
    QObject::connect(&notifier, &WakeNotifier::woke, [&] { ++wakes; });

    replaceWorld(R"({"wakes": 3})");  // replaced by a rename, as the world's tools write it
    ASSERT_TRUE(pollUntil([&] { return wakes == 1; }));

    rewriteWorld(R"({"wakes": 4})");  // written in place, after the replaced file was watched anew
    ASSERT_TRUE(pollUntil([&] { return wakes == 2; }));

    replaceWorld(R"({"wakes": 4, "power": "battery"})");  // another change of the world wakes nothing,
    replaceWorld(R"({"wakes": 1})");                      // nor a lower count,
    replaceWorld(R"({"wakes": 3})");                      // nor a rise that stays below the highest seen,
    replaceWorld(R"(not json)");                          // nor a broken file
    replaceWorld(R"({"wakes": 5})");
    ASSERT_TRUE(pollUntil([&] { return wakes == 3; }));
    EXPECT_FALSE(pollUntil([&] { return wakes > 3; }, 500));
}

}  // namespace
}  // namespace tovrin
