// The radio over NetworkManager's D-Bus API, against python-dbusmock's
// NetworkManager (plus wifi_world.py) on a private bus this test starts.
#include <gtest/gtest.h>

#include "Common/Needs.hpp"
#include "Common/CoroutineTesting.hpp"
#include "Common/Eventually.hpp"
#include "Common/PrivateSystemBus.hpp"
#include "TovrinModel/InMemorySecretStore.hpp"
#include "TovrinPlatform/CapturingSystemLog.hpp"
#include "TovrinPlatform/LibsecretStore.hpp"
#include "TovrinPlatform/NetworkManagerRadio.hpp"
#include "TovrinPlatform/WiFiRadio.hpp"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QElapsedTimer>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovrin {
namespace {

using testing::runToEnd;

// Serves both as the name the template is started under and as the destination of the mock calls,
// so the two have to stay the same string.
const QString nm = QStringLiteral("org.freedesktop.NetworkManager");
const std::string worldTemplate = std::string(TOVRIN_SOURCE_DIR) + "/tovrin/tests/TovrinPlatformTests/wifi_world.py";

// Access point flags as NetworkManager reports them.
constexpr uint privacy = 0x1;
// Each of these sets joins one key-management bit with cipher bits. Sets combine by OR: psk | sae
// is 0x588, that is 0x100 and 0x400 over the shared 0x88, which is how the transition case below
// offers both.
constexpr uint psk = 0x100 | 0x08 | 0x80;     // CCMP pairwise and group
constexpr uint sae = 0x400 | 0x08 | 0x80;
constexpr uint eap = 0x200 | 0x08 | 0x80;
constexpr uint owe = 0x800 | 0x08 | 0x80;
constexpr uint wpaPsk = 0x100 | 0x04 | 0x40;  // TKIP

// The size is passed explicitly, so a NUL inside an SSID stays part of it, and an empty string
// becomes an empty array, which is how the tests add a nameless access point.
QByteArray bytes(const std::string& text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

class NetworkManagerRadioTest : public ::testing::Test {
protected:
    // The order matters: the template must be on the bus before script() can call it, and the
    // radio is built last, once the world answers. A fatal failure here makes GoogleTest skip the
    // test body, so tests need not check that the bus is up.
    void SetUp() override
    {
        ASSERT_TRUE(bus.start()) << bus.failure();
        // answerLate() is virtual and is called from SetUp rather than a constructor, so a derived
        // fixture's override already takes effect here.
        ASSERT_TRUE(bus.startTemplate(worldTemplate, nm, answerLate())) << bus.failure();
        script("scanDelay", 0.05);
        script("joinDelay", 0.2);
        // The test keeps its own reference beside the one given to WiFiRadio, so it can call the
        // NetworkManager layer directly, and rebuild WiFiRadio around the same object.
        nmRadio = std::make_shared<NetworkManagerRadio>(bus.connection(), log);
        passwords = std::make_shared<WiFiPasswordStore>(std::string(WiFiPasswordStore::applicationService), keychain);
        radio = std::make_unique<WiFiRadio>(WiFiRadio::Facilities{nmRadio, passwords, std::make_shared<FakePowerSource>()});
    }

    // How the stand-in answers (TovrinTests/Support/dbus/answer_late.py); empty: at once.
    virtual std::string answerLate() const { return {}; }

    // An error reply marks the test as failed but does not stop it, and the reply is returned
    // either way. Callers therefore read arguments with value(0), which gives an invalid QVariant
    // instead of going out of bounds when there are none.
    QDBusMessage mock(const QString& method, const QVariantList& arguments)
    {
        auto reply = bus.mock(nm, method, arguments);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << method.toStdString() << ": "
                                                           << reply.errorMessage().toStdString();
        return reply;
    }

    // The value is wrapped in QDBusVariant so that it travels as a D-Bus variant; that lets the
    // one Script method take a double for a delay and a string for an error name.
    void script(const char* key, const QVariant& value)
    {
        mock("Script", {QString(key), QVariant::fromValue(QDBusVariant(value))});
    }

    QString addDevice(const QString& interface = "wlan0", uint state = 30)
    {
        return mock("AddWiFi", {"dev_" + interface, interface, state}).arguments().value(0).toString();
    }

    QString addAccessPoint(const QString& device, const QString& name, const std::string& ssid, uint flags, uint wpa,
                           uint rsn, uchar strength = 60, const QString& password = "")
    {
        return mock("AddAP", {device, name, bytes(ssid), flags, wpa, rsn, QVariant::fromValue(strength), password})
            .arguments()
            .value(0)
            .toString();
    }

    // Runs the coroutine to its end and unwraps the outer value, so what comes back is the scan's
    // own result or error. The dereference relies on the task having finished.
    tl::expected<WiFiRadio::Snapshot, WiFiRadio::ScanError> scan()
    {
        auto outcome = runToEnd([&] { return radio->scan(); });
        return *outcome.value;
    }

    // The callback returns true each time it is asked, so it gives the radio no cause to abandon
    // the join. The snapshot is the caller's, which lets a test join with one taken before the
    // world changed.
    tl::expected<void, WiFiRadio::JoinError> join(const std::string& target, const WiFiRadio::Snapshot& snapshot)
    {
        auto outcome = runToEnd([&] { return radio->join(target, snapshot, [] { return true; }); });
        return *outcome.value;
    }

    // A join that should succeed; where it fails, why, and what the stand-in
    // was asked to join, so that a rare failure tells its cause.
    ::testing::AssertionResult joins(const std::string& target, const WiFiRadio::Snapshot& snapshot)
    {
        const auto joined = join(target, snapshot);
        if (joined) {
            return ::testing::AssertionSuccess();
        }
        std::string why = "it was cancelled or the platform failed";
        // The error is a variant and only JoinFailure carries a key and a code, so the other
        // alternatives keep the general text above.
        if (const auto* failure = std::get_if<WiFiRadio::JoinFailure>(&joined.error())) {
            why = std::string(failure->key()) + " (" + std::to_string(failure->code) + ")";
        }
        // A key absent from the map reads as an invalid QVariant: the path then prints as empty
        // and the password counts as not matching.
        const QVariantMap asked = lastJoin();
        return ::testing::AssertionFailure()
               << "the join failed: " << why << "; the stand-in was asked to join on the access point \""
               << qdbus_cast<QDBusObjectPath>(asked.value("specific")).path().toStdString() << "\""
               << (asked.value("passwordMatched").toBool() ? "" : ", its password not matching");
    }

    // What the registered secret agents answered NetworkManager, in order.
    std::vector<std::pair<QString, QString>> agentAnswers()
    {
        std::vector<std::pair<QString, QString>> answers;
        // The const is needed: on a non-const QDBusArgument, beginStructure() and the end calls
        // pick the overloads that write an argument, not those that read one.
        const QDBusArgument list = mock("AgentAnswers", {}).arguments().value(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString agent;
            QString error;
            // The reply is an array of string pairs. Each structure has to be opened, read in
            // field order and closed before atEnd() can speak for the next element.
            list.beginStructure();
            list >> agent >> error;
            list.endStructure();
            answers.emplace_back(agent, error);
        }
        list.endArray();
        return answers;
    }

    QVariantMap lastJoin() { return qdbus_cast<QVariantMap>(mock("LastJoin", {}).arguments().value(0)); }

    // Declared first and so destroyed last: the radio and its D-Bus users are gone before the bus
    // they talk over.
    testing::PrivateSystemBus bus;
    std::shared_ptr<CapturingSystemLog> log = std::make_shared<CapturingSystemLog>();
    // Created anew with each fixture, so passwords saved by one test are not seen by the next.
    std::shared_ptr<SecretStore> keychain = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<NetworkManagerRadio> nmRadio;
    std::shared_ptr<WiFiPasswordStore> passwords;
    std::unique_ptr<WiFiRadio> radio;
};

TEST_F(NetworkManagerRadioTest, EachSecurityKindAndThePersonalSet)
{
    const QString device = addDevice();
    struct Case {
        const char* ssid;
        uint flags, wpa, rsn;
        bool personal;
    };
    // WEP and open networks both have empty WPA and RSN sets and differ only in the privacy flag,
    // yet one is personal and the other is not. OWE and enterprise have RSN bits but no personal
    // key management, so RSN alone must not qualify a network.
    const std::vector<Case> cases = {
        {"wep", privacy, 0, 0, true},
        {"wpa-psk", privacy, wpaPsk, 0, true},
        {"wpa2-psk", privacy, 0, psk, true},
        {"wpa-wpa2", privacy, wpaPsk, psk, true},
        {"wpa3-sae", privacy, 0, sae, true},
        {"wpa3-transition", privacy, 0, psk | sae, true},
        {"wpa2-enterprise", privacy, 0, eap, false},
        {"owe", privacy, 0, owe, false},
        {"open", 0, 0, 0, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        addAccessPoint(device, QString("ap%1").arg(index++), c.ssid, c.flags, c.wpa, c.rsn);
    }
    // A nameless access point beside the nine named ones. It must not appear in the snapshot, nor
    // spoil the reading of the others.
    addAccessPoint(device, "hidden", "", privacy, 0, psk);
    const auto snapshot = scan();
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->device, "wlan0");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ssid);
        EXPECT_TRUE(snapshot->scanned.contains(c.ssid));
        EXPECT_EQ(snapshot->personal.contains(c.ssid), c.personal);
    }
    // The loop above would not notice an extra entry. Ten access points were added, so nine names
    // here shows that the nameless one was left out.
    EXPECT_EQ(snapshot->scanned.size(), cases.size());
    EXPECT_FALSE(snapshot->current.has_value());
}

TEST_F(NetworkManagerRadioTest, RawSsidBytesSurvive)
{
    const QString device = addDevice();
    // The length is spelled out because the constructor taking only a pointer would stop at the
    // NUL and keep four of the six bytes.
    const std::string raw("caf\xe9\x00!", 6);  // Latin-1 and a NUL: not UTF-8
    addAccessPoint(device, "raw", raw, privacy, 0, psk);
    const auto snapshot = scan();
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->scanned, std::set<std::string>{raw});
}

TEST_F(NetworkManagerRadioTest, ScanFailures)
{
    // No Wi-Fi device at all.
    auto none = scan();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), WiFiRadio::ScanError(WiFiRadio::Failure::poweredOff));

    // The same world is changed step by step. A device whose only network has no name gives
    // "unreadable", which is kept apart from the "poweredOff" of having no device.
    const QString device = addDevice();
    addAccessPoint(device, "hidden", "", privacy, 0, psk);
    auto hidden = scan();
    ASSERT_FALSE(hidden.has_value());
    EXPECT_EQ(hidden.error(), WiFiRadio::ScanError(WiFiRadio::Failure::unreadable));

    // The device and its access point are still there, so this shows that the wireless switch
    // alone decides the result, ahead of the unreadable list.
    mock("SetWirelessEnabled", {false});
    auto off = scan();
    ASSERT_FALSE(off.has_value());
    EXPECT_EQ(off.error(), WiFiRadio::ScanError(WiFiRadio::Failure::poweredOff));
}

TEST_F(NetworkManagerRadioTest, ARefusedScanReadsThePresentList)
{
    const QString device = addDevice();
    addAccessPoint(device, "home", "Home", privacy, 0, psk);
    // This one error is not passed on: the scan falls back to the access points already listed and
    // succeeds.
    script("scanError", "org.freedesktop.NetworkManager.Device.NotAllowed");
    auto snapshot = scan();
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->scanned, std::set<std::string>{"Home"});

    // Any fallback has to depend on the error's name: the list is as readable as before, but this
    // refusal must surface as a platform error.
    script("scanError", "org.freedesktop.NetworkManager.Device.Failed");
    auto failed = scan();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(std::holds_alternative<WiFiPlatformError>(failed.error()));
}

TEST_F(NetworkManagerRadioTest, CurrentNetworkOnlyOnceActivated)
{
    const QString device = addDevice();
    const QString home = addAccessPoint(device, "home", "Home", privacy, 0, psk);
    // Still authenticating: not on it yet.
    mock("SetConnected", {device, home, 50u});
    EXPECT_EQ(*runToEnd([&] { return radio->current("wlan0"); }).value, std::nullopt);
    mock("SetConnected", {device, home, 100u});
    EXPECT_EQ(*runToEnd([&] { return radio->current("wlan0"); }).value, "Home");
    // An interface without a device gives "no network", not an error. The outer dereference takes
    // the finished task's value; the optional inside it is what is compared.
    EXPECT_EQ(*runToEnd([&] { return radio->current("wlan9"); }).value, std::nullopt);
    // The snapshot has to agree with current() on the same state.
    EXPECT_EQ(scan()->current, "Home");
}

TEST_F(NetworkManagerRadioTest, PersonalJoinWithAVolatileProfileOnTheStrongestAccessPoint)
{
    const QString device = addDevice();
    addAccessPoint(device, "weak", "Home", privacy, 0, psk, 30, "secret");
    // The stronger access point is added second, so taking the first match would pick the weak one
    // and fail the path check below.
    const QString strong = addAccessPoint(device, "strong", "Home", privacy, 0, psk, 80, "secret");
    // save() takes the password first and the network second; both are strings, so a swap would
    // compile.
    ASSERT_TRUE(passwords->save("secret", "Home"));
    const auto snapshot = scan();
    ASSERT_TRUE(snapshot.has_value());
    ASSERT_TRUE(joins("Home", *snapshot));
    const QVariantMap joined = lastJoin();
    EXPECT_EQ(joined.value("persist").toString(), "volatile");
    EXPECT_EQ(joined.value("key-mgmt").toString(), "wpa-psk");
    EXPECT_EQ(qdbus_cast<QDBusObjectPath>(joined.value("specific")).path(), strong);
    EXPECT_TRUE(joined.value("passwordMatched").toBool());
    EXPECT_EQ(*runToEnd([&] { return radio->current("wlan0"); }).value, "Home");
}

TEST_F(NetworkManagerRadioTest, OpenJoinNamesTheNetwork)
{
    // No password is saved in this test, so the join also shows that an open network does not need
    // one.
    const QString device = addDevice();
    const QString cafe = addAccessPoint(device, "cafe", "Cafe", 0, 0, 0, 70);
    const auto snapshot = scan();
    ASSERT_TRUE(snapshot.has_value());
    ASSERT_TRUE(joins("Cafe", *snapshot));
    const QVariantMap joined = lastJoin();
    EXPECT_EQ(joined.value("key-mgmt").toString(), "");
    EXPECT_EQ(qdbus_cast<QDBusObjectPath>(joined.value("specific")).path(), cafe);
}

// The connection is named after the network as NetworkManager shows it: its
// bytes read as UTF-8, a NUL shown (a D-Bus string ends at one).
TEST_F(NetworkManagerRadioTest, AJoinedConnectionIsNamedAfterTheWholeNetworkName)
{
    const QString device = addDevice();
    struct Case {
        std::string ssid;
        QString id;
    };
    // The lengths keep the bytes as meant: "Caf\0e" is five bytes with the NUL in the middle. In
    // the last case 0xE9 opens a UTF-8 sequence that never continues, so it is shown as one
    // U+FFFD.
    const std::vector<Case> cases{
        {"Cafe", QStringLiteral("Tovrin Cafe")},
        {std::string("Caf\0e", 5), QStringLiteral("Tovrin Caf\u2400e")},
        {std::string("caf\xe9", 4), QStringLiteral("Tovrin caf\uFFFD")},
    };
    int number = 0;
    // The world grows by one network each round, so every round scans again; an earlier snapshot
    // would not hold the new name.
    for (const auto& c : cases) {
        addAccessPoint(device, QStringLiteral("open%1").arg(++number), c.ssid, 0, 0, 0, 70);
        const auto snapshot = scan();
        ASSERT_TRUE(snapshot.has_value());
        ASSERT_TRUE(joins(c.ssid, *snapshot)) << c.id.toStdString();
        EXPECT_EQ(lastJoin().value("id").toString(), c.id);
    }
}

TEST_F(NetworkManagerRadioTest, JoinFailures)
{
    const QString device = addDevice();
    addAccessPoint(device, "home", "Home", privacy, 0, psk, 60, "right");
    const QString gone = addAccessPoint(device, "gone", "Gone", privacy, 0, sae, 60, "x");
    ASSERT_TRUE(passwords->save("wrong", "Home"));
    // Saved so that the later join of "Gone" fails because the network is out of range and not
    // because its password is missing.
    ASSERT_TRUE(passwords->save("x", "Gone"));
    // Taken once and used for all the joins below. That is the point for "Gone": the snapshot
    // still lists it after it has left the air.
    const auto snapshot = scan();
    ASSERT_TRUE(snapshot.has_value());

    // The handshake fails: the activation ends with "no secrets" before the window passes.
    auto wrong = join("Home", *snapshot);
    ASSERT_FALSE(wrong.has_value());
    auto failure = asJoinFailure(wrong.error());
    // The number is both part of the failure's equality and shown in its message, so a wrong
    // mapping fails here as well as in the text below.
    EXPECT_EQ(failure, WiFiRadio::JoinFailure::rejected(9));
    EXPECT_EQ(failure->message(), "NetworkManager rejected the connection (9)");

    // NetworkManager refuses the call itself: its error number.
    script("joinError", "org.freedesktop.NetworkManager.PermissionDenied");
    // PermissionDenied carries no number on the bus; the 1 comes from the mapping that
    // NamesMapToNetworkManagersNumbers checks.
    auto refused = join("Home", *snapshot);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(asJoinFailure(refused.error()), WiFiRadio::JoinFailure::rejected(1));
    // Lifts the refusal again so that the joins below fail for their own reasons.
    script("joinError", "");

    // Out of range by the time of the targeted scan.
    mock("RemoveAP", {device, gone});
    auto vanished = join("Gone", *snapshot);
    ASSERT_FALSE(vanished.has_value());
    EXPECT_EQ(asJoinFailure(vanished.error()), WiFiRadio::JoinFailure::unavailable());

    // No password of our own.
    ASSERT_TRUE(passwords->remove("Home"));
    auto missing = join("Home", *snapshot);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(asJoinFailure(missing.error())->message(), "Set up the Wi-Fi password for automatic switching.");
}

// After a failed handshake NetworkManager asks the session's secret agents
// for a new password; the desktop's would show a dialog. Our own agent
// cancels that for our profiles and declines every other request.
TEST_F(NetworkManagerRadioTest, AFailedHandshakeNeverAsksTheUser)
{
    const QString device = addDevice();
    addAccessPoint(device, "home", "Home", privacy, 0, psk, 60, "right");
    ASSERT_TRUE(passwords->save("wrong", "Home"));
    const auto snapshot = scan();
    ASSERT_TRUE(snapshot.has_value());
    auto joined = join("Home", *snapshot);
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(asJoinFailure(joined.error()), WiFiRadio::JoinFailure::rejected(9));
    const auto answers = agentAnswers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, "com.tovrin.app");
    EXPECT_EQ(answers[0].second, "org.freedesktop.NetworkManager.SecretAgent.UserCanceled");

    // A request for a profile that is not one of ours. The agent must decline it with a different
    // error from the cancellation above, so that another agent may still answer.
    mock("AskAgents", {QStringLiteral("0b6a5f0e-3d55-4a57-9d0c-1c3c7d9a2e11")});
    QElapsedTimer waited;
    waited.start();
    // One answer is already there from the failed handshake, so the wait is for the second. Events
    // are processed meanwhile because an agent in this process can only reply from its event loop;
    // the wait ends after ten seconds at the latest.
    while (agentAnswers().size() < 2 && waited.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // Checked again after the loop, so that a timeout stops the test here before index 1 is read.
    ASSERT_EQ(agentAnswers().size(), 2u);
    EXPECT_EQ(agentAnswers()[1].second, "org.freedesktop.NetworkManager.SecretAgent.NoSecrets");
}

// The password comes from a real Secret Service (scripts/with-secret-service).
TEST_F(NetworkManagerRadioTest, JoinReadsThePasswordFromTheSecretService)
{
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    auto store = std::make_shared<LibsecretStore>();
    // The process id keeps runs that share a keyring from reading or removing each other's item.
    const std::string service = "com.tovrin.tests.radio." + std::to_string(getpid());
    passwords = std::make_shared<WiFiPasswordStore>(service, store);
    // The radio must be rebuilt too: the one from SetUp still holds the store over the in-memory
    // keychain.
    radio = std::make_unique<WiFiRadio>(WiFiRadio::Facilities{nmRadio, passwords, std::make_shared<FakePowerSource>()});
    const QString device = addDevice();
    addAccessPoint(device, "home", "Home", privacy, 0, sae, 60, "from the keyring");
    ASSERT_TRUE(passwords->save("from the keyring", "Home"));
    const auto snapshot = scan();
    ASSERT_TRUE(snapshot.has_value());
    // The result is kept and the saved item removed before anything is asserted, so a failed join
    // does not leave the password behind.
    const auto joined = join("Home", *snapshot);
    (void)passwords->remove("Home");
    ASSERT_TRUE(joined);
    EXPECT_EQ(lastJoin().value("key-mgmt").toString(), "sae");
    EXPECT_TRUE(lastJoin().value("passwordMatched").toBool());
}

TEST_F(NetworkManagerRadioTest, ImportPerDomain)
{
    // The last argument differs with where the password is kept: 0 by NetworkManager, 1 by an
    // agent, 2 nowhere. The import must find the first two alike.
    mock("AddSavedProfile", {bytes("Home"), "wpa-psk", "kept by NetworkManager", 0u});
    mock("AddSavedProfile", {bytes("Agent"), "sae", "kept by the agent", 1u});
    mock("AddSavedProfile", {bytes("Wep"), "none", "abcde", 0u});
    mock("AddSavedProfile", {bytes("Ask"), "wpa-psk", "", 2u});  // never saved: asked each time
    struct Case {
        const char* ssid;
        SecretStoreResult<std::string> expected;
    };
    // A profile without a stored password and a network without a profile give the same failure,
    // so the caller need not tell them apart.
    const std::vector<Case> cases = {
        {"Home", std::string("kept by NetworkManager")},
        {"Agent", std::string("kept by the agent")},
        {"Wep", std::string("abcde")},
        {"Ask", secretStoreFailure(-25300)},
        {"Nowhere", secretStoreFailure(-25300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ssid);
        EXPECT_EQ(*runToEnd([&] { return radio->importSystemPassword(c.ssid); }).value, c.expected);
    }
    // "Home" was imported a moment ago, so only the refusal has changed; it must give a code of
    // its own and not pass for a missing password.
    script("secretsError", "org.freedesktop.NetworkManager.Settings.PermissionDenied");
    EXPECT_EQ(*runToEnd([&] { return radio->importSystemPassword("Home"); }).value, secretStoreFailure(-25308));
}

TEST_F(NetworkManagerRadioTest, WithoutNetworkManagerTheRadioIsUnavailable)
{
    // The service goes away after SetUp has built the radio, so this covers loss at run time, not
    // only absence at the start.
    bus.stopTemplate();
    EXPECT_FALSE(*runToEnd([&] { return nmRadio->available(); }).value);
    auto snapshot = scan();
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_TRUE(std::holds_alternative<WiFiPlatformError>(snapshot.error()));
    EXPECT_EQ(*runToEnd([&] { return radio->importSystemPassword("Home"); }).value, secretStoreFailure(-25291));
    EXPECT_FALSE(scan().has_value());
    // Four calls met the missing service by now: available(), two scans and an import. A single
    // line shows that the notice is not repeated for each.
    ASSERT_EQ(log->lines().size(), 1u);
    EXPECT_EQ(log->lines().front(),
              "Wi-Fi: NetworkManager does not run on the system bus; the Wi-Fi radio is unavailable");
}

// A NetworkManager that answers RequestScan three seconds late (as one does
// while its supplicant is busy), with a network that hides its name until a
// scan names it (Scans tells what each RequestScan named).
class NetworkManagerSlowScanTest : public NetworkManagerRadioTest {
protected:
    // SetUp and the restart in the test below both pass this on; it names the delayed method and
    // the delay in seconds.
    std::string answerLate() const override { return "RequestScan=3"; }

    int requestScans() { return bus.lateCount(nm, "/org/freedesktop", "Calls", "RequestScan"); }

    // The names each RequestScan asked for, in order ("" for a plain scan).
    std::vector<std::string> scansAsked()
    {
        // Names within one call are joined by a comma, so a single call for two networks would
        // read "Attic,Cellar" and could not pass for two separate calls.
        std::vector<std::string> asked;
        const QDBusArgument scans = mock("Scans", {}).arguments().value(0).value<QDBusArgument>();
        scans.beginArray();
        while (!scans.atEnd()) {
            QByteArrayList named;
            scans >> named;
            asked.push_back(named.join(',').toStdString());
        }
        scans.endArray();
        return asked;
    }

    // Starts `first`, lets it run until its RequestScan is awaited, then
    // starts `second` beside it.
    template <class First, class Second>
    void whileAScanIsAwaited(std::optional<First>& first, std::optional<Second>& second,
                             const std::function<First()>& makeFirst,
                             const std::function<Second()>& makeSecond)
    {
        testing::ensureCoreApplication();
        // A QCoro task starts running as soon as it is made, so making it is what sends the scan.
        // The tasks live in the caller's optionals because they must outlast this helper.
        first.emplace(makeFirst());
        ASSERT_TRUE(testing::eventually([&] { return requestScans() >= 1; })) << "the first scan was not asked";
        // Exactly one call before the second task starts; otherwise the overlap the callers test
        // would not be the one set up here.
        ASSERT_EQ(requestScans(), 1);
        second.emplace(makeSecond());
    }

    QString device;
};

// A join of a hidden network scans for it by name; a plain scan of the
// engine's, still awaited, does not stand for it: it never names the network.
TEST_F(NetworkManagerSlowScanTest, AJoinOfAHiddenNetworkScansForItWhileAPlainScanIsAwaited)
{
    device = addDevice();
    addAccessPoint(device, "home", "Home", privacy, 0, psk, 60, "x");
    const QString hidden = addAccessPoint(device, "hidden", "Attic", privacy, 0, psk, 70, "secret");
    mock("HideAP", {hidden});
    ASSERT_TRUE(passwords->save("secret", "Attic"));
    // Built by hand because scan() would send a RequestScan of its own, breaking the count of one,
    // and could not list the hidden network anyway.
    WiFiRadio::Snapshot chosen;
    chosen.device = "wlan0";
    chosen.personal = {"Attic"};

    using Scan = QCoro::Task<WiFiRadioResult<WiFiRadioReading>>;
    using Join = QCoro::Task<tl::expected<void, WiFiRadio::JoinError>>;
    std::optional<Scan> plain;
    std::optional<Join> joining;
    whileAScanIsAwaited<Scan, Join>(
        plain, joining, [&] { return nmRadio->scan(); },
        [&] { return radio->join("Attic", chosen, [] { return true; }); });
    // An ASSERT inside the helper returns only from the helper, so the caller must stop here
    // itself; the second optional may still be empty.
    if (HasFatalFailure()) {
        return;
    }
    const auto joined = *testing::runToEnd(std::move(*joining)).value;
    EXPECT_TRUE(joined.has_value()) << (joined ? "" : asJoinFailure(joined.error())->message());
    const auto scanned = *testing::runToEnd(std::move(*plain)).value;
    ASSERT_TRUE(scanned.has_value());
    // Two calls in this order: the plain one first, then the join's own with the name. A lone ""
    // would mean that the join had leaned on the plain scan.
    EXPECT_EQ(scansAsked(), (std::vector<std::string>{"", "Attic"}));
    EXPECT_EQ(qdbus_cast<QDBusObjectPath>(lastJoin().value("specific")).path().toStdString(), hidden.toStdString());
    EXPECT_EQ(*runToEnd([&] { return radio->current("wlan0"); }).value, "Attic");
}

// Scans for hidden networks side by side: each network's own is sent and
// finds it; the same network's twice is one call, whose answer serves both.
TEST_F(NetworkManagerSlowScanTest, EachHiddenNetworkIsScannedForByItsOwnCall)
{
    struct Case {
        const char* first;
        const char* second;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {"Attic", "Cellar", {"Attic", "Cellar"}},
        {"Attic", "Attic", {"Attic"}},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        bus.stopTemplate();
        ASSERT_TRUE(bus.startTemplate(worldTemplate, nm, answerLate())) << bus.failure();
        script("scanDelay", 0.05);
        device = addDevice();
        // Both networks exist in both rounds, so a result of size one shows that scanFor returns
        // only the network it was asked for.
        for (const char* name : {"Attic", "Cellar"}) {
            const QString path =
                addAccessPoint(device, QStringLiteral("hidden%1").arg(++number), name, privacy, 0, psk, 70, "secret");
            mock("HideAP", {path});
        }
        using Scan = QCoro::Task<WiFiRadioResult<std::vector<WiFiAccessPoint>>>;
        std::optional<Scan> first;
        std::optional<Scan> second;
        whileAScanIsAwaited<Scan, Scan>(
            first, second, [&] { return nmRadio->scanFor("wlan0", c.first); },
            [&] { return nmRadio->scanFor("wlan0", c.second); });
        if (HasFatalFailure()) {
            return;
        }
        // Both tasks are already under way, so finishing them one after the other does not put the
        // scans in sequence.
        const auto heardFirst = *testing::runToEnd(std::move(*first)).value;
        const auto heardSecond = *testing::runToEnd(std::move(*second)).value;
        ASSERT_TRUE(heardFirst.has_value());
        ASSERT_TRUE(heardSecond.has_value());
        ASSERT_EQ(heardFirst->size(), 1u);
        EXPECT_EQ(heardFirst->front().ssid, c.first);
        ASSERT_EQ(heardSecond->size(), 1u);
        EXPECT_EQ(heardSecond->front().ssid, c.second);
        EXPECT_EQ(scansAsked(), c.asked);
    }
}

TEST(NetworkManagerErrorNumbers, NamesMapToNetworkManagersNumbers)
{
    // The number depends on the whole name, not the last part alone: Device.SpecificObjectNotFound
    // and Settings.Connection.InvalidProperty are both 7 in their own groups. A name that is
    // unknown, or from outside NetworkManager, gives 0.
    const std::vector<std::pair<const char*, int>> cases = {
        {"org.freedesktop.NetworkManager.PermissionDenied", 1},
        {"org.freedesktop.NetworkManager.UnknownDevice", 3},
        {"org.freedesktop.NetworkManager.ConnectionNotAvailable", 4},
        {"org.freedesktop.NetworkManager.Device.NotAllowed", 6},
        {"org.freedesktop.NetworkManager.Device.SpecificObjectNotFound", 7},
        {"org.freedesktop.NetworkManager.Settings.Connection.InvalidProperty", 7},
        {"org.freedesktop.NetworkManager.Settings.PermissionDenied", 1},
        {"org.freedesktop.NetworkManager.SomethingNew", 0},
        {"org.freedesktop.DBus.Error.AccessDenied", 0},
    };
    for (const auto& [name, number] : cases) {
        EXPECT_EQ(NetworkManagerRadio::errorNumber(name), number) << name;
    }
}

}  // namespace
}  // namespace tovrin
