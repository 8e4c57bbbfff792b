// The simulated radio and power source over world.json in a temporary
// folder, and the Linux power source over fake sysfs trees.
#include <gtest/gtest.h>

#include "Common/CoroutineTesting.hpp"
#include "Common/FileTesting.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/PowerSource.hpp"
#include "TovrinPlatform/SimulatedWiFiRadio.hpp"
#include "TovrinPlatform/WiFiRadio.hpp"

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tovrin {
namespace {

using testing::runToEnd;
namespace fs = std::filesystem;

// Drives a WiFiRadio over a SimulatedWiFiRadio, with world.json in a temporary folder as the state
// they share, then checks the two power sources on their own. A radio test writes the world first,
// scans it, and hands the resulting snapshot to join; the outcome is read from the returned value
// and again from the file. Coroutines are run to completion through runToEnd, so each step has
// finished before the next line looks at the file. The sysfs cases need no fixture: they build a
// small directory tree per case and ask a new source about it.
class SimulatedWiFiRadioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
        // unusable folder path.
        ASSERT_TRUE(folder.isValid());
        // The fixture keeps this pointer and the radio gets the same one, so a password a test
        // saves here is the one join works with.
        passwords = std::make_shared<WiFiPasswordStore>(std::string(WiFiPasswordStore::applicationService),
                                                        std::make_shared<InMemorySecretStore>());
        sim = std::make_shared<SimulatedWiFiRadio>(folder.path().toStdString(), log);
        radio = std::make_unique<WiFiRadio>(WiFiRadio::Facilities{
            sim, passwords, std::make_shared<SimulatedPowerSource>(folder.path().toStdString())});
    }

    fs::path world() const { return fs::path(folder.path().toStdString()) / "world.json"; }

    // Replaces the whole file and merges nothing, so a test must pass every key it relies on.
    void setWorld(const nlohmann::json& value) { writeFile(world(), value.dump(2)); }

    nlohmann::json standardWorld() const
    {
        // nlohmann::json turns a braced list into an object when every element is a pair starting
        // with a string, and into an array otherwise. Hence "networks" and "saved" are arrays of
        // objects, and a dropped brace can silently change the shape.
        return {{"helperStatus", "enabled"},
                {"wifi",
                 {{"device", "wlan0"},
                  {"power", true},
                  {"networks",
                   {{{"ssid", "Home"}, {"security", "wpa2"}, {"strength", -50}, {"password", "secret"}},
                    {{"ssid", "Cafe"}, {"security", "open"}, {"strength", -70}},
                    {{"ssid", "Corp"}, {"security", "wpa2-enterprise"}},
                    {{"ssid", "Old"}, {"security", "wep"}, {"password", "abcde"}}}},
                  {"current", "Cafe"},
                  {"saved", {{{"ssid", "Home"}, {"password", "secret"}}, {{"ssid", "Old"}, {"password", "abcde"}, {"domain", "user"}}}},
                  {"joinDelay", 0.05}}}};
    }

    // Declared first and so destroyed last: the folder is removed only after the radio and the
    // simulation are gone.
    QTemporaryDir folder;
    std::shared_ptr<CapturingSystemLog> log = std::make_shared<CapturingSystemLog>();
    std::shared_ptr<WiFiPasswordStore> passwords;
    std::shared_ptr<SimulatedWiFiRadio> sim;
    std::unique_ptr<WiFiRadio> radio;
};

TEST_F(SimulatedWiFiRadioTest, ScanReadsTheWorld)
{
    setWorld(standardWorld());
    // The star unwraps what runToEnd delivers; what remains is the scan's own result, a snapshot
    // or an error, and is checked separately.
    auto snapshot = *runToEnd([&] { return radio->scan(); }).value;
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->device, "wlan0");
    EXPECT_EQ(snapshot->scanned, (std::set<std::string>{"Home", "Cafe", "Corp", "Old"}));
    // Home (wpa2) and Old (wep) count as personal; Cafe is open and Corp is enterprise, so both
    // are scanned but left out here.
    EXPECT_EQ(snapshot->personal, (std::set<std::string>{"Home", "Old"}));
    EXPECT_EQ(snapshot->current, "Cafe");
}

TEST_F(SimulatedWiFiRadioTest, RadioOffOrMissing)
{
    // A device with its power off and a world with no device at all give the same error; callers
    // can't tell them apart.
    for (const auto& wifi : {nlohmann::json{{"device", "wlan0"}, {"power", false}}, nlohmann::json::object()}) {
        setWorld({{"wifi", wifi}});
        auto snapshot = *runToEnd([&] { return radio->scan(); }).value;
        ASSERT_FALSE(snapshot.has_value());
        EXPECT_EQ(snapshot.error(), WiFiRadio::ScanError(WiFiRadio::Failure::poweredOff));
    }
}

TEST_F(SimulatedWiFiRadioTest, JoinWritesTheCurrentNetworkAndKeepsTheRest)
{
    setWorld(standardWorld());
    // Matches the password the world lists for Home, which is what lets the join succeed.
    ASSERT_TRUE(passwords->save("secret", "Home"));
    auto snapshot = *runToEnd([&] { return radio->scan(); }).value;
    ASSERT_TRUE(snapshot.has_value());
    auto joined = *runToEnd([&] { return radio->join("Home", *snapshot, [] { return true; }); }).value;
    ASSERT_TRUE(joined);
    const auto stored = nlohmann::json::parse(readFile(world()));
    EXPECT_EQ(stored["wifi"]["current"], "Home");
    // This key lies outside "wifi", so it shows that the join kept the rest of the file.
    EXPECT_EQ(stored["helperStatus"], "enabled");
}

TEST_F(SimulatedWiFiRadioTest, AWrongPasswordIsRejectedWithNoSecrets)
{
    setWorld(standardWorld());
    ASSERT_TRUE(passwords->save("not it", "Home"));
    auto snapshot = *runToEnd([&] { return radio->scan(); }).value;
    ASSERT_TRUE(snapshot.has_value());
    auto joined = *runToEnd([&] { return radio->join("Home", *snapshot, [] { return true; }); }).value;
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(asJoinFailure(joined.error()), WiFiRadio::JoinFailure::rejected(9));
    // Cafe was current before the attempt: a rejected join leaves the current network as it was.
    EXPECT_EQ(nlohmann::json::parse(readFile(world()))["wifi"]["current"], "Cafe");
}

TEST_F(SimulatedWiFiRadioTest, ImportPerDomain)
{
    setWorld(standardWorld());
    // Nothing was saved in the password store in this test, so the passwords come from the world.
    // Old's entry names a domain and Home's doesn't, and both are found; Cafe has no saved entry
    // and yields a failure.
    EXPECT_EQ(*runToEnd([&] { return radio->importSystemPassword("Home"); }).value, std::string("secret"));
    EXPECT_EQ(*runToEnd([&] { return radio->importSystemPassword("Old"); }).value, std::string("abcde"));
    EXPECT_EQ(*runToEnd([&] { return radio->importSystemPassword("Cafe"); }).value, secretStoreFailure(-25300));
}

TEST_F(SimulatedWiFiRadioTest, ADamagedWorldIsAScanErrorAndALogLineAndStaysAsItIs)
{
    const std::vector<std::string> damaged = {
        "{\"wifi\": {\"device\": \"wlan0\",",                                        // cut short
        "[1, 2]",                                                                   // not an object
        R"({"wifi": {"device": "wlan0", "networks": [{"ssid": "X", "security": "wpa9"}]}})",  // unknown kind
        R"({"wifi": {"device": 7}})",                                               // wrong type
    };
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        writeFile(world(), text);
        // The log gathers lines over all rounds of the loop, so the check is relative: one more
        // line per failed scan.
        const auto linesBefore = log->lines().size();
        auto snapshot = *runToEnd([&] { return radio->scan(); }).value;
        ASSERT_FALSE(snapshot.has_value());
        // The scan error is a variant; this alternative keeps a damaged world apart from the
        // poweredOff failure.
        EXPECT_TRUE(std::holds_alternative<WiFiPlatformError>(snapshot.error()));
        // Fatal on purpose, as back() on an empty list is undefined.
        ASSERT_EQ(log->lines().size(), linesBefore + 1);
        EXPECT_NE(log->lines().back().find("world.json"), std::string::npos);
        // A join does not rewrite it either.
        WiFiRadio::Snapshot target{{"X"}, "wlan0", {}, std::nullopt};
        (void)*runToEnd([&] { return radio->join("X", target, [] { return true; }); }).value;
        // Compared as raw text, since most of these worlds would have no parsed form worth
        // comparing, and even a reformatting would count as a write.
        EXPECT_EQ(readFile(world()), text);
    }
}

TEST_F(SimulatedWiFiRadioTest, PowerSourceOfTheWorld)
{
    SimulatedPowerSource power(folder.path().toStdString());
    EXPECT_EQ(power.onAC(), true);  // no file: a desktop
    // A null value means unknown, while a missing key reads as on AC, just like a missing file.
    const std::vector<std::pair<nlohmann::json, std::optional<bool>>> cases = {
        {{{"onAC", true}}, true}, {{{"onAC", false}}, false}, {{{"onAC", nullptr}}, std::nullopt}, {{{"other", 1}}, true}};
    // One source serves all the cases, so it has to read the file anew at each call; a cached
    // answer would fail the second case.
    for (const auto& [value, expected] : cases) {
        setWorld(value);
        EXPECT_EQ(power.onAC(), expected) << value.dump();
    }
    // A file that is there but can't be parsed is unknown, unlike no file at all.
    writeFile(world(), "not json");
    EXPECT_EQ(power.onAC(), std::nullopt);
}

TEST(SysfsPowerSource, FakeTrees)
{
    struct Supply {
        const char* name;
        const char* type;
        const char* online;  // nullptr: no online attribute
        // The default lets the shorter entries leave the scope out, and then no scope file is
        // written.
        const char* scope = nullptr;
    };
    struct Case {
        const char* name;
        std::vector<Supply> supplies;
        std::optional<bool> expected;
    };
    // An online supply of type Mains, USB or Wireless gives true. Otherwise a battery gives false,
    // unless its scope is "Device": the mouse alone reads as true, but beside BAT0 the answer is
    // false.
    const std::vector<Case> cases = {
        {"laptop on mains", {{"AC", "Mains", "1"}, {"BAT0", "Battery", nullptr}}, true},
        {"laptop on battery", {{"AC", "Mains", "0"}, {"BAT0", "Battery", nullptr}}, false},
        {"charging over USB-C", {{"ucsi-source-psy-1", "USB", "1"}, {"BAT0", "Battery", nullptr}}, true},
        {"wireless charger", {{"wls", "Wireless", "1"}, {"BAT0", "Battery", nullptr}}, true},
        {"battery only", {{"BAT0", "Battery", nullptr}}, false},
        {"a mouse's battery on a desktop", {{"hidpp_battery_0", "Battery", nullptr, "Device"}}, true},
        {"a mouse's battery on a laptop on battery",
         {{"hidpp_battery_0", "Battery", nullptr, "Device"}, {"BAT0", "Battery", nullptr}}, false},
        {"no supply at all", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        const fs::path base = root.path().toStdString();
        fs::create_directories(base);
        for (const auto& supply : c.supplies) {
            // Sysfs attributes end in a newline, so the source must cope with "Mains\n" rather
            // than "Mains".
            writeFile(base / supply.name / "type", std::string(supply.type) + "\n");
            if (supply.online != nullptr) {
                writeFile(base / supply.name / "online", std::string(supply.online) + "\n");
            }
            if (supply.scope != nullptr) {
                writeFile(base / supply.name / "scope", std::string(supply.scope) + "\n");
            }
        }
        EXPECT_EQ(SysfsPowerSource(base.string()).onAC(), c.expected);
    }
    // A folder that doesn't exist is unknown, whereas the existing but empty one in the last case
    // means AC.
    EXPECT_EQ(SysfsPowerSource("/nonexistent/power_supply").onAC(), std::nullopt);
}

}  // namespace
}  // namespace tovrin
