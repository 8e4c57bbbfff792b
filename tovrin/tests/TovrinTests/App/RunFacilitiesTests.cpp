// The facilities a real run chooses, made in-process over a temporary home:
// the simulated world keeps to its own folder.

#include "WidgetTesting.hpp"

#include "Tovrin/App/AppFacilitiesFactory.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tovrin {
namespace {

namespace fs = std::filesystem;

// Sets variables for one test and puts the old values back.
class Environment {
public:
    // The old value is remembered before setenv overwrites it; the other way round the destructor
    // would put the test's own value back.
    void set(const std::string& name, const std::string& value)
    {
        remember(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~Environment()
    {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    void remember(const std::string& name)
    {
        // Only the first set of a name records anything. A second set of the same name would
        // otherwise save the value this test gave it and lose the one from before.
        if (!saved_.contains(name)) {
            const char* value = std::getenv(name.c_str());
            // nullopt marks a variable that did not exist, so the destructor unsets it instead of
            // leaving it empty. The text is copied because setenv may invalidate what getenv
            // returned.
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(RunFacilities, TheSimulatedWorldsLoginItemIsInItsOwnFolder)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const fs::path root = home.path().toStdString();
    // Declared after home, so it is destroyed first: the variables are back before the folder they
    // point into is removed.
    Environment environment;
    environment.set("HOME", root.string());
    environment.set("XDG_CONFIG_HOME", (root / "config").string());
    environment.set("XDG_STATE_HOME", (root / "state").string());
    environment.set("TOVRIN_PLATFORM", "sim");
    environment.set("TOVRIN_SIM_DIR", (root / "sim").string());

    auto run = makeRunFacilities("/opt/tovrin/bin/Tovrin");
    ASSERT_TRUE(run.simulated);
    auto& loginItem = *run.facilities.loginItem;
    EXPECT_FALSE(loginItem.isEnabled());
    ASSERT_TRUE(loginItem.registerService());
    EXPECT_TRUE(loginItem.isEnabled());
    EXPECT_TRUE(fs::exists(root / "sim" / "autostart" / "tovrin.desktop"));
    // The desktop's own autostart folder is never touched.
    EXPECT_FALSE(fs::exists(root / "config" / "autostart"));
    // HOME is the temporary folder too, so an entry written to the default place, without regard
    // to XDG_CONFIG_HOME, would show up here.
    EXPECT_FALSE(fs::exists(root / ".config" / "autostart"));
    ASSERT_TRUE(loginItem.unregisterService());
    EXPECT_FALSE(fs::exists(root / "sim" / "autostart" / "tovrin.desktop"));
}

}  // namespace
}  // namespace tovrin
