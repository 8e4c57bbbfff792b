// The radio's algorithm over the in-memory radio and a virtual clock: the
// scan's sets, every step of a join that can stop it, the confirmation
// window, and the import's order of domains.
#include <gtest/gtest.h>

#include "Common/CoroutineTesting.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinPlatform/FakeWiFiRadio.hpp"
#include "TovrinPlatform/WiFiRadio.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using testing::runToEnd;
using Kind = WiFiRadio::JoinFailure::Kind;

// Stands in for real time: sleep adds its duration to time and finishes without waiting, so a
// confirmation wait of many seconds takes no real time and elapsed gives the exact sum of the
// sleeps.
class VirtualClock final : public WiFiRadio::Clock {
public:
    std::chrono::steady_clock::time_point now() override { return time; }
    QCoro::Task<void> sleep(std::chrono::milliseconds duration) override
    {
        time += duration;
        co_return;
    }
    std::chrono::milliseconds elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(time - start);
    }

    // Both points begin at the same value and nothing resets them, so elapsed covers the whole
    // test. A test that joins several times has to measure from a point it noted itself.
    const std::chrono::steady_clock::time_point start{};
    std::chrono::steady_clock::time_point time{};
};

// The true flag marks the access point as a personal one, which needs a stored password. Tests
// give handles only where they must tell two access points of one name apart.
WiFiAccessPoint personal(std::string ssid, int strength = -60, std::string handle = "")
{
    return {std::move(ssid), true, strength, std::move(handle)};
}

// The flag says personal or not, rather than secured or not: the enterprise entries written out
// below carry false as well.
WiFiAccessPoint open(std::string ssid, int strength = -60) { return {std::move(ssid), false, strength, ""}; }

// Googletest builds a new fixture for each test, so nothing leaks between tests. Within one test
// the radio works on the objects it was built with: whoever replaces fake or passwords has to
// build the radio again, or the join would still use the old ones.
class WiFiRadioTest : public ::testing::Test {
protected:
    WiFiRadioTest()
    {
        // The default initialisers of keychain, fake, power and clock have run before this body,
        // so they can be handed on here although some are declared after passwords.
        passwords = std::make_shared<WiFiPasswordStore>(std::string(WiFiPasswordStore::applicationService), keychain);
        radio = std::make_unique<WiFiRadio>(WiFiRadio::Facilities{fake, passwords, power, clock});
    }

    // Runs a join to its end with a permission callback that counts its calls and says no at call
    // number refuseAtCheck. The count rises before the comparison, so the default 0 never matches
    // and permission holds throughout. The count is not reset here; a test that joins repeatedly
    // and refuses must do so itself.
    tl::expected<void, WiFiRadio::JoinError> join(const std::string& target, const WiFiRadio::Snapshot& snapshot)
    {
        auto outcome = runToEnd([&] {
            return radio->join(target, snapshot, [this] {
                ++permissionChecks;
                return permissionChecks != refuseAtCheck;
            });
        });
        // An exception leaves no value to read, so it is thrown on to Googletest before the
        // dereference below.
        if (outcome.error) {
            std::rethrow_exception(outcome.error);
        }
        return *outcome.value;
    }

    // Takes the join failure out of a result. A success, or an error that is no join failure,
    // marks the test as failed and gives a default failure, so the caller can go on comparing
    // without reading an absent value.
    static WiFiRadio::JoinFailure failureOf(const tl::expected<void, WiFiRadio::JoinError>& result)
    {
        EXPECT_FALSE(result.has_value());
        if (result) {
            return {};
        }
        auto failure = asJoinFailure(result.error());
        EXPECT_TRUE(failure.has_value());
        return failure.value_or(WiFiRadio::JoinFailure{});
    }

    std::shared_ptr<InMemorySecretStore> keychain = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<WiFiPasswordStore> passwords;
    std::shared_ptr<FakeWiFiRadio> fake = std::make_shared<FakeWiFiRadio>();
    std::shared_ptr<FakePowerSource> power = std::make_shared<FakePowerSource>();
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::unique_ptr<WiFiRadio> radio;
    int permissionChecks = 0;
    int refuseAtCheck = 0;  // the check (1, 2 or 3) that answers no
    // Cafe was scanned but is not among the personal networks, so joining it takes the path
    // without a password, while Home takes the one with a targeted scan and a stored password.
    const WiFiRadio::Snapshot snapshot{{"Home", "Cafe", "Office"}, "wlan0", {"Home", "Office"}, std::string("Office")};
};

TEST_F(WiFiRadioTest, ScanKeepsNamedNetworksAndThePersonalOnes)
{
    // Of five access points three names remain: the nameless one is dropped and the two called
    // Home become one entry. Corp is scanned but, with its flag false, is not personal.
    fake->scanAnswer = WiFiRadioReading{
        "wlan0",
        {personal("Home"), open("Cafe"), personal(""), {"Corp", false, -40, ""}, personal("Home", -80)},
        std::string("Cafe")};
    auto outcome = runToEnd([&] { return radio->scan(); });
    // There are two layers to check: the outer value is there if the coroutine ended without an
    // exception, the inner one if the scan itself succeeded.
    ASSERT_TRUE(outcome.value && outcome.value->has_value());
    const auto& snapshot = **outcome.value;
    EXPECT_EQ(snapshot.scanned, (std::set<std::string>{"Home", "Cafe", "Corp"}));
    EXPECT_EQ(snapshot.personal, (std::set<std::string>{"Home"}));
    EXPECT_EQ(snapshot.device, "wlan0");
    EXPECT_EQ(snapshot.current, "Cafe");
}

TEST_F(WiFiRadioTest, ScanFailures)
{
    struct Case {
        const char* name;
        WiFiRadioResult<WiFiRadioReading> reading;
        WiFiRadio::ScanError expected;
    };
    // The second and third readings succeed on the platform's side and are still errors: an empty
    // interface name counts as a radio that is off, and a list with nothing but nameless networks
    // counts as unreadable.
    const std::vector<Case> cases = {
        {"radio off", tl::unexpected(WiFiRadioRefusal{WiFiRadioRefusal::Kind::poweredOff, 0, ""}),
         WiFiRadio::Failure::poweredOff},
        {"interface without a name", WiFiRadioReading{"", {open("Cafe")}, std::nullopt},
         WiFiRadio::Failure::poweredOff},
        {"hidden networks only", WiFiRadioReading{"wlan0", {personal(""), open("")}, std::nullopt},
         WiFiRadio::Failure::unreadable},
        {"platform error", tl::unexpected(WiFiRadioRefusal{WiFiRadioRefusal::Kind::failed, 3, "gone"}),
         WiFiPlatformError{3, "gone"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->scanAnswer = c.reading;
        auto outcome = runToEnd([&] { return radio->scan(); });
        ASSERT_TRUE(outcome.value && !outcome.value->has_value());
        EXPECT_EQ(outcome.value->error(), c.expected);
    }
}

// Hearing nothing differs from hearing only hidden networks: an empty list gives a valid snapshot
// with empty sets, where a list of nameless entries gives unreadable.
TEST_F(WiFiRadioTest, AnEmptyScanIsNoError)
{
    fake->scanAnswer = WiFiRadioReading{"wlan0", {}, std::nullopt};
    auto outcome = runToEnd([&] { return radio->scan(); });
    ASSERT_TRUE(outcome.value && outcome.value->has_value());
    EXPECT_TRUE((*outcome.value)->scanned.empty());
    EXPECT_TRUE((*outcome.value)->personal.empty());
    EXPECT_FALSE((*outcome.value)->current.has_value());
}

TEST_F(WiFiRadioTest, JoiningTheNetworkItIsOnReturnsAtOnce)
{
    // The snapshot still says Office, so the early return can only come from the one live reading
    // of the current network.
    fake->network = "Home";
    EXPECT_TRUE(join("Home", snapshot));
    EXPECT_EQ(fake->targetedScans, 0);
    EXPECT_TRUE(fake->associations.empty());
    EXPECT_EQ(fake->currentReads, 1);
    EXPECT_EQ(clock->elapsed(), 0ms);
}

TEST_F(WiFiRadioTest, PersonalJoinUsesTheStrongestAccessPointAndTheStoredPassword)
{
    fake->network = "Office";
    // The open Home is the strongest at -20 but is passed over because it is not personal; of the
    // other two, -40 beats -70, which selects the handle "strong".
    fake->around = {personal("Home", -70, "weak"), personal("Home", -40, "strong"), open("Home", -20)};
    ASSERT_TRUE(passwords->save("secret", "Home"));
    ASSERT_TRUE(join("Home", snapshot));
    ASSERT_EQ(fake->associations.size(), 1u);
    EXPECT_EQ(fake->associations[0].accessPoint.handle, "strong");
    EXPECT_EQ(fake->associations[0].password, "secret");
    EXPECT_EQ(fake->associations[0].device, "wlan0");
    EXPECT_EQ(permissionChecks, 3);
    // At least two seconds of readings on the target.
    EXPECT_GE(clock->elapsed(), 2s);
}

TEST_F(WiFiRadioTest, OpenJoinNamesTheNetworkWithoutAPassword)
{
    // Nothing is put into around: an open join goes by name alone, so it needs no targeted scan,
    // and one permission check is enough.
    fake->network = "Office";
    ASSERT_TRUE(join("Cafe", snapshot));
    ASSERT_EQ(fake->associations.size(), 1u);
    EXPECT_EQ(fake->associations[0].accessPoint.ssid, "Cafe");
    EXPECT_EQ(fake->associations[0].accessPoint.handle, "");
    EXPECT_FALSE(fake->associations[0].password.has_value());
    EXPECT_EQ(fake->targetedScans, 0);
    EXPECT_EQ(permissionChecks, 1);
}

TEST_F(WiFiRadioTest, PermissionWithdrawnAtEachCheck)
{
    struct Case {
        int check;
        int targetedScans;
        std::size_t associations;
    };
    // The first check comes before the targeted scan, the second and third after it, and all three
    // before the association. The last two rows therefore expect the same counts.
    for (const Case c : {Case{1, 0, 0}, Case{2, 1, 0}, Case{3, 1, 0}}) {
        SCOPED_TRACE(c.check);
        fake = std::make_shared<FakeWiFiRadio>();
        radio = std::make_unique<WiFiRadio>(WiFiRadio::Facilities{fake, passwords, power, clock});
        fake->network = "Office";
        fake->around = {personal("Home")};
        ASSERT_TRUE(passwords->save("secret", "Home"));
        // The setup above makes no permission checks, but the join of the previous case did;
        // without this reset the refusal would fall on the wrong check or on none.
        permissionChecks = 0;
        refuseAtCheck = c.check;
        EXPECT_EQ(failureOf(join("Home", snapshot)).kind, Kind::cancelled);
        EXPECT_EQ(fake->targetedScans, c.targetedScans);
        EXPECT_EQ(fake->associations.size(), c.associations);
        // The first check precedes even the reading of the current network, so a refused join
        // leaves the radio untouched.
        if (c.check == 1) {
            EXPECT_EQ(fake->currentReads, 0);
        }
    }
}

TEST_F(WiFiRadioTest, JoinFailuresAndTheirTexts)
{
    struct Case {
        const char* name;
        std::vector<WiFiAccessPoint> around;
        bool storePassword;
        std::optional<int> secretStoreFailure;
        std::optional<WiFiRadioRefusal> refusal;
        WiFiRadio::JoinFailure expected;
        const char* text;
    };
    // The snapshot lists Home as personal in each case, yet the targeted scan decides: without a
    // personal access point in around the join is unavailable, even with a password stored. A
    // refusal at the association keeps its code when rejected, but a radio switched off becomes
    // unavailable.
    const std::vector<Case> cases = {
        {"no stored password", {personal("Home")}, false, std::nullopt, std::nullopt,
         WiFiRadio::JoinFailure::credential(-25300), "Set up the Wi-Fi password for automatic switching."},
        {"keyring locked", {personal("Home")}, true, -25308, std::nullopt,
         WiFiRadio::JoinFailure::credential(-25308, "injected failure"),
         "Could not use the saved Wi-Fi password (injected failure)"},
        {"heard only as open or enterprise", {open("Home"), {"Home", false, -30, "eap"}}, true, std::nullopt,
         std::nullopt, WiFiRadio::JoinFailure::unavailable(), "Not nearby"},
        {"vanished before the targeted scan", {}, true, std::nullopt, std::nullopt,
         WiFiRadio::JoinFailure::unavailable(), "Not nearby"},
        {"wrong password", {personal("Home")}, true, std::nullopt,
         WiFiRadioRefusal{WiFiRadioRefusal::Kind::rejected, 9, ""}, WiFiRadio::JoinFailure::rejected(9),
         "NetworkManager rejected the connection (9)"},
        {"radio switched off meanwhile", {personal("Home")}, true, std::nullopt,
         WiFiRadioRefusal{WiFiRadioRefusal::Kind::poweredOff, 0, ""}, WiFiRadio::JoinFailure::unavailable(),
         "Not nearby"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keychain = std::make_shared<InMemorySecretStore>();
        passwords = std::make_shared<WiFiPasswordStore>(std::string(WiFiPasswordStore::applicationService), keychain);
        fake = std::make_shared<FakeWiFiRadio>();
        radio = std::make_unique<WiFiRadio>(WiFiRadio::Facilities{fake, passwords, power, clock});
        fake->network = "Office";
        fake->around = c.around;
        fake->associationRefusal = c.refusal;
        if (c.storePassword) {
            ASSERT_TRUE(passwords->save("secret", "Home"));
        }
        // This has to follow the save above, which would otherwise fail too and end the test
        // before the join.
        keychain->failEveryCall(c.secretStoreFailure);
        const auto failure = failureOf(join("Home", snapshot));
        EXPECT_EQ(failure, c.expected);
        EXPECT_EQ(failure.message(), c.text);
    }
}

TEST_F(WiFiRadioTest, MovedByHandBeforeTheAssociationCancels)
{
    fake->around = {personal("Home")};
    ASSERT_TRUE(passwords->save("secret", "Home"));
    // On Office at the start; on Cafe by the time the password was read.
    fake->currentHook = [this](const std::string&) {
        return std::optional<std::string>(fake->currentReads == 1 ? "Office" : "Cafe");
    };
    EXPECT_EQ(failureOf(join("Home", snapshot)).kind, Kind::cancelled);
    EXPECT_TRUE(fake->associations.empty());
}

TEST_F(WiFiRadioTest, AJoinThatEndsDuringTheWaitIsRejectedAtOnce)
{
    fake->network = "Office";
    fake->around = {personal("Home")};
    fake->moveOnAssociate = false;
    // The ending is set only once the association begins, and the fake stays on Office. The join
    // must then report code 9 within a second instead of waiting out the confirmation window.
    fake->beforeAssociate = [this] { fake->joinEndedWith = 9; };
    ASSERT_TRUE(passwords->save("wrong", "Home"));
    const auto failure = failureOf(join("Home", snapshot));
    EXPECT_EQ(failure, WiFiRadio::JoinFailure::rejected(9));
    EXPECT_LT(clock->elapsed(), 1s);
}

TEST_F(WiFiRadioTest, ConfirmationWindow)
{
    struct Case {
        const char* name;
        // Whether the interface reads as on the target at this many ms after the association.
        std::function<bool(std::chrono::milliseconds)> onTarget;
        bool confirmed;
    };
    // The target must be held for two unbroken seconds before the window closes. Arriving at 9 s,
    // that is complete at 11 s and passes; arriving at 10.5 s it would take until 12.5 s and
    // fails. The flicker is on for 0 to 999 ms and off for 1000 to 1999 ms, so no stay reaches two
    // seconds.
    const std::vector<Case> cases = {
        {"there at once", [](auto) { return true; }, true},
        {"arrives after 9 s", [](auto t) { return t >= 9s; }, true},
        {"there for 1.5 s, then gone", [](auto t) { return t < 1500ms; }, false},
        {"flickers every second", [](auto t) { return (t.count() / 1000) % 2 == 0; }, false},
        {"arrives after 10.5 s: too late to stay 2 s", [](auto t) { return t >= 10500ms; }, false},
        {"never", [](auto) { return false; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake = std::make_shared<FakeWiFiRadio>();
        radio = std::make_unique<WiFiRadio>(WiFiRadio::Facilities{fake, passwords, power, clock});
        // The virtual clock runs on from case to case, so each case notes its own moment of
        // association. Both hooks refer to this local, which is why every case needs a new fake.
        std::optional<std::chrono::steady_clock::time_point> associatedAt;
        fake->beforeAssociate = [&] { associatedAt = clock->now(); };
        fake->currentHook = [&](const std::string&) -> std::optional<std::string> {
            // Until the association the interface reads as Office; a change here would look like a
            // move by hand and cancel the join before the window is reached.
            if (!associatedAt) {
                return std::string("Office");
            }
            auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - *associatedAt);
            return c.onTarget(since) ? std::optional<std::string>("Cafe") : std::nullopt;
        };
        const auto result = join("Cafe", snapshot);
        if (c.confirmed) {
            EXPECT_TRUE(result);
        } else {
            EXPECT_EQ(failureOf(result), WiFiRadio::JoinFailure::unconfirmed());
            EXPECT_EQ(failureOf(result).message(), "Target connection was not confirmed");
        }
    }
}

TEST_F(WiFiRadioTest, ACancelledWaitEndsWithTheCancellation)
{
    fake->network = "Office";
    fake->moveOnAssociate = false;
    int polls = 0;
    auto outcome = runToEnd([&] {
        // Calls the radio directly because the fixture's join passes no cancellation callback. The
        // callback answers no three times and yes at the fourth poll; as the fake never moves to
        // Cafe, the wait cannot end by confirmation first.
        return radio->join("Cafe", snapshot, [] { return true; }, [&] { return ++polls > 3; });
    });
    ASSERT_TRUE(outcome.value && !outcome.value->has_value());
    // Cancelled is an error type of its own, apart from a join failure of kind cancelled, which is
    // why asJoinFailure gives nothing for it.
    EXPECT_TRUE(std::holds_alternative<WiFiRadio::Cancelled>(outcome.value->error()));
    EXPECT_FALSE(asJoinFailure(outcome.value->error()).has_value());
}

TEST_F(WiFiRadioTest, ImportAsksTheSystemDomainFirstThenTheUsers)
{
    using D = SavedPasswordDomain;
    struct Case {
        const char* name;
        std::map<std::pair<D, std::string>, std::pair<int, std::optional<std::string>>> saved;
        SecretStoreResult<std::string> expected;
        std::size_t lookups;
    };
    // The user's domain is asked only when the system's has no entry, hence two lookups for "user"
    // and "none". Any other status from the system's domain, as in the last two cases, ends the
    // import after one lookup and is passed on unchanged.
    const std::vector<Case> cases = {
        {"system", {{{D::system, "Home"}, {0, "sys"}}, {{D::user, "Home"}, {0, "usr"}}}, "sys", 1},
        {"user", {{{D::user, "Home"}, {0, "usr"}}}, "usr", 2},
        {"none", {}, secretStoreFailure(-25300), 2},
        {"denied", {{{D::system, "Home"}, {-25308, std::nullopt}}}, secretStoreFailure(-25308), 1},
        {"NetworkManager absent", {{{D::system, "Home"}, {-25291, std::nullopt}}}, secretStoreFailure(-25291), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->saved = c.saved;
        // One fake serves all the cases, so earlier lookups must go or the count and the first
        // entry would belong to another case.
        fake->savedLookups.clear();
        auto outcome = runToEnd([&] { return radio->importSystemPassword("Home"); });
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(*outcome.value, c.expected);
        EXPECT_EQ(fake->savedLookups.size(), c.lookups);
        EXPECT_EQ(fake->savedLookups.front().first, D::system);
    }
}

TEST_F(WiFiRadioTest, TextKeysKeepTheirNames)
{
    // The key is a fixed identifier, separate from the shown text, which names NetworkManager for
    // the same failure.
    EXPECT_EQ(WiFiRadio::JoinFailure::rejected(4).key(), "wifi.macOS rejected the connection");
    // The store's own words stand where the other platform showed its status number.
    EXPECT_EQ(WiFiRadio::JoinFailure::credential(-26275).message(),
              "Could not use the saved Wi-Fi password (The operation couldn't be completed.)");
    EXPECT_EQ(WiFiRadio::JoinFailure::credential(-25308, "Cannot unlock the collection").message(),
              "Could not use the saved Wi-Fi password (Cannot unlock the collection)");
    EXPECT_EQ(WiFiRadio::JoinFailure::cancelled().message(), "Switch cancelled");
}

TEST_F(WiFiRadioTest, OnACIsThePowerSourcesAnswer)
{
    // The empty answer must come through as empty: turning it into false would pass off an unknown
    // power state as running on battery.
    for (auto answer : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
        power->answer = answer;
        EXPECT_EQ(radio->onAC(), answer);
    }
}

}  // namespace
}  // namespace tovrin
