// One call per purpose in flight (AwaitedCalls), the purpose being the whole
// call (callPurpose): against python-dbusmock's NetworkManager (wifi_world.py,
// counting its calls through answer_late.py) on a private bus.
#include <gtest/gtest.h>

#include "Common/CoroutineTesting.hpp"
#include "Common/Eventually.hpp"
#include "Common/PrivateSystemBus.hpp"
#include "TovrinPlatform/AwaitedCalls.hpp"
#include "TovrinPlatform/BusServices.hpp"

#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using SettingsMap = QMap<QString, QVariantMap>;
Q_DECLARE_METATYPE(SettingsMap)

namespace tovrin {
namespace {

using namespace std::chrono_literals;

const QString networkManager = QStringLiteral("org.freedesktop.NetworkManager");
const QString managerObject = QStringLiteral("/org/freedesktop/NetworkManager");
const std::string networkManagerWorld =
    std::string(TOVRIN_SOURCE_DIR) + "/tovrin/tests/TovrinPlatformTests/wifi_world.py";

QDBusMessage networkManagerCall(const QString& method, const QVariantList& arguments,
                                const QString& path = managerObject,
                                const QString& interface = QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless"))
{
    auto message = QDBusMessage::createMethodCall(networkManager, path, interface, method);
    message.setArguments(arguments);
    return message;
}

QVariant requestScanOptions(const QByteArrayList& ssids)
{
    QVariantMap options;
    if (!ssids.isEmpty()) {
        options["ssids"] = QVariant::fromValue(ssids);
    }
    return options;
}

// Two calls share a purpose exactly when no argument could change the answer.
TEST(CallPurpose, EveryArgumentThatCouldChangeTheAnswerBelongsToIt)
{
    qDBusRegisterMetaType<SettingsMap>();
    qDBusRegisterMetaType<QByteArrayList>();
    const auto settings = [](const QString& psk) {
        return QVariant::fromValue(SettingsMap{{"802-11-wireless", {{"ssid", QByteArray("Home")}}},
                                               {"802-11-wireless-security", {{"psk", psk}}}});
    };
    QVariantMap forward;
    forward.insert("persist", QStringLiteral("volatile"));
    forward.insert("bind-activation", QStringLiteral("none"));
    QVariantMap backward;
    backward.insert("bind-activation", QStringLiteral("none"));
    backward.insert("persist", QStringLiteral("volatile"));
    const auto scan = [](const QByteArrayList& ssids) {
        return networkManagerCall("RequestScan", {requestScanOptions(ssids)});
    };
    const auto get = [](const QVariantList& arguments, const QString& path = managerObject) {
        return networkManagerCall("Get", arguments, path);
    };
    const auto path = [](const char* text) { return QVariant::fromValue(QDBusObjectPath(text)); };
    const auto variant = [](const QVariant& value) { return QVariant::fromValue(QDBusVariant(value)); };
    const auto descriptor = [] { return QVariant::fromValue(QDBusUnixFileDescriptor(0)); };
    struct Case {
        const char* name;
        QDBusMessage first;
        QDBusMessage second;
        bool shared;
    };
    const std::vector<Case> cases = {
        {"the same plain scan", scan({}), scan({}), true},
        {"a scan for a named network beside the plain scan", scan({}), scan({"Attic"}), false},
        {"scans for two networks", scan({"Attic"}), scan({"Cellar"}), false},
        {"the same named scan", scan({"Attic"}), scan({"Attic"}), true},
        {"one network beside two", scan({"Attic"}), scan({"Attic", "Cellar"}), false},
        {"a map's entries put in another order", get({forward}), get({backward}), true},
        {"a nested map's value", get({settings("one")}), get({settings("two")}), false},
        {"an object path", get({path("/a")}), get({path("/b")}), false},
        {"an object path and a string of its text", get({path("/a")}), get({QStringLiteral("/a")}), false},
        {"a variant's type", get({variant(1)}), get({variant(1u)}), false},
        {"a variant's value", get({variant(QStringLiteral("a"))}), get({variant(QStringLiteral("b"))}), false},
        {"arguments split otherwise", get({QStringLiteral("ab"), QStringLiteral("c")}),
         get({QStringLiteral("a"), QStringLiteral("bc")}), false},
        {"another object", get({QStringLiteral("x")}, "/a"), get({QStringLiteral("x")}, "/b"), false},
        {"another method", get({}), networkManagerCall("GetDevices", {}), false},
        {"an argument read by nothing but its handle", get({descriptor()}), get({descriptor()}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(callPurpose(c.first) == callPurpose(c.second), c.shared) << c.name;
    }
    // A password in a call is not kept in its purpose.
    EXPECT_FALSE(callPurpose(get({settings("hunter2")})).contains("hunter2"));
}

class AwaitedCallsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::ensureCoreApplication();
        ASSERT_TRUE(bus.start()) << bus.failure();
        // Counting every call it gets; nothing held back.
        ASSERT_TRUE(bus.startTemplate(networkManagerWorld, networkManager, "Nothing=never")) << bus.failure();
    }

    int calls(const QString& method) { return bus.lateCount(networkManager, "/org/freedesktop", "Calls", method); }

    testing::PrivateSystemBus bus;
};

// An answer that has come but whose watcher the main thread has not yet
// heard of may be stale for a caller that asks now: such a caller sends its
// own call. Held deterministically: a blocking call sent after the first on
// the same connection changes what the service would answer, and its reply
// comes after the first's, so once it returns the first's answer is in and
// the main thread has not run its event loop since.
TEST_F(AwaitedCallsTest, AnAnswerAlreadyInIsNeverHandedToALaterCaller)
{
    AwaitedCalls awaited(bus.connection());
    const QDBusMessage enabled = networkManagerCall("Get", {QStringLiteral("org.freedesktop.NetworkManager"),
                                              QStringLiteral("WirelessEnabled")},
                                      managerObject, QStringLiteral("org.freedesktop.DBus.Properties"));
    std::optional<QCoro::Task<QDBusMessage>> first(awaited.call(enabled, 10s));
    const QDBusMessage switchedOff = bus.mock(networkManager, "SetWirelessEnabled", {false});
    ASSERT_EQ(switchedOff.type(), QDBusMessage::ReplyMessage) << switchedOff.errorMessage().toStdString();
    std::optional<QCoro::Task<QDBusMessage>> second(awaited.call(enabled, 10s));

    const QDBusMessage before = *testing::runToEnd(std::move(*first)).value;
    const QDBusMessage after = *testing::runToEnd(std::move(*second)).value;
    ASSERT_EQ(before.type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(after.type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(before.arguments().value(0).value<QDBusVariant>().variant().toBool());
    EXPECT_FALSE(after.arguments().value(0).value<QDBusVariant>().variant().toBool()) << "the answer before the change";
    EXPECT_EQ(calls("Get"), 2);
    EXPECT_TRUE(testing::eventually([&] { return awaited.inFlight() == 0; })) << "still in flight once answered";
}

}  // namespace
}  // namespace tovrin
