// The real tovrin-wifi and tovrin_phone beside a service that does not
// answer: stopped (SIGSTOP, as a busy or locked one behaves: its name keeps
// its owner and nothing is answered), slow (alive, its liveness probe
// answered at once, the method only after the caller's limit), or never
// answering the method. Each program ends with its failure status and one
// answer naming the service, never a success; it asks the silent service no
// more than the one call it waits on. The waits are the callers' own limits
// (10 s a NetworkManager call, libsecret's 25 s a Secret Service call): the
// test only waits generously, it measures nothing.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>

#include "Common/Eventually.hpp"
#include "Common/Needs.hpp"
#include "LinkTestSupport.hpp"

namespace tovrin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

QString programBeside(const char* name)
{
    return QFileInfo(QStringLiteral(TOVRIN_TEST_RELAY_BINARY)).dir().filePath(QString::fromUtf8(name));
}

void end(QProcess& process)
{
    if (process.state() == QProcess::NotRunning) return;
    // A service a test stopped takes its SIGTERM only once it goes on.
    ::kill(static_cast<pid_t>(process.processId()), SIGCONT);
    process.terminate();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(30000);
    }
}

// A private bus that starts nothing on demand, and on it a dbusmock template
// run by answer_late.py: `late` names the method it answers late
// ("Method=seconds") or never ("Method=never"), or is empty.
class SilentService {
public:
    SilentService(const QString& templateFile, const QString& name, const QString& late) : name_(name)
    {
        QFile config(folder_.filePath("bus.conf"));
        if (!folder_.isValid() || !config.open(QIODevice::WriteOnly)) return;
        config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><keep_umask/><listen>unix:tmpdir=" +
                     QDir::tempPath().toUtf8() + "</listen><auth>EXTERNAL</auth><servicedir>" +
                     folder_.path().toUtf8() +
                     "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
                     "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                     "</busconfig>\n");
        config.close();
        bus_.start(QStringLiteral("dbus-daemon"),
                   {"--config-file=" + config.fileName(), "--nofork", "--print-address=1"});
        if (!bus_.waitForStarted(10000) || !eventually([&] { return bus_.canReadLine(); })) return;
        address_ = QString::fromUtf8(bus_.readLine()).trimmed();
        static std::atomic<int> count{0};
        connectionName_ = QStringLiteral("tovrin-silent-service-%1").arg(++count);
        QDBusConnection::connectToBus(address_, connectionName_);

        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address_);
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
        environment.insert(QStringLiteral("TOVRIN_ANSWER_LATE"), late);
        mock_.setProcessEnvironment(environment);
        mock_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mock_.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral(TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinTests/Support/dbus/answer_late.py"),
                     "--system", "--template", templateFile});
        started_ = mock_.waitForStarted(10000) && eventually([&] {
                       const auto owned = connection().interface()->isServiceRegistered(name_);
                       return owned.isValid() && owned.value();
                   });
    }
    ~SilentService()
    {
        end(mock_);
        QDBusConnection::disconnectFromBus(connectionName_);
        end(bus_);
    }

    bool started() const { return started_; }
    const QString& address() const { return address_; }
    QDBusConnection connection() const { return QDBusConnection(connectionName_); }
    bool stop() { return ::kill(static_cast<pid_t>(mock_.processId()), SIGSTOP) == 0; }
    bool resume() { return ::kill(static_cast<pid_t>(mock_.processId()), SIGCONT) == 0; }

    QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                      const QVariantList& arguments = {})
    {
        auto message = QDBusMessage::createMethodCall(name_, path, interface, method);
        message.setArguments(arguments);
        return connection().call(message, QDBus::Block, 10000);
    }
    // The calls of `method` it got (on any object); -1 when it cannot tell.
    int calls(const QString& path, const QString& method)
    {
        const auto reply = call(path, QStringLiteral("org.tovrin.TestLate"), QStringLiteral("Calls"), {method});
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                   ? static_cast<int>(reply.arguments().front().toUInt())
                   : -1;
    }

private:
    QTemporaryDir folder_;
    QString name_;
    QProcess bus_;
    QProcess mock_;
    QString address_;
    QString connectionName_;
    bool started_ = false;
};

enum class Silence { stopped, slow, never };

struct Row {
    const char* name;
    const char* program;  // beside the test relay
    std::vector<QString> arguments;
    Silence silence;
    const char* method;  // the one answered late or never; for stopped, none
    int status;
    // What the program answers: a JSON object on standard error (tovrin-wifi)
    // or one line of JSON on standard output (tovrin_phone).
    const char* answer;
    std::map<QString, int> calls;  // each method's calls that the service got
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// A JSON document as one line, keys in order; what is no JSON stays as it came.
std::string compact(const QByteArray& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text);
    return document.isNull() ? text.toStdString() : document.toJson(QJsonDocument::Compact).toStdString();
}

// Runs the program to its end with `environment` and checks its answer.
void expectAnswer(const Row& row, const QProcessEnvironment& environment)
{
    QProcess program;
    program.setProcessEnvironment(environment);
    QStringList arguments;
    for (const auto& argument : row.arguments) arguments << argument;
    program.start(programBeside(row.program), arguments);
    ASSERT_TRUE(program.waitForStarted(10000));
    if (QString::fromUtf8(row.program) == "tovrin-wifi") program.write("a password\n");
    program.closeWriteChannel();
    // Generous: libsecret's opening of a stopped Secret Service waits twice 25 seconds.
    ASSERT_TRUE(eventually([&] { return program.state() == QProcess::NotRunning; }, 240s))
        << "still running: " << row.name;
    const QByteArray out = program.readAllStandardOutput();
    const QByteArray error = program.readAllStandardError();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), row.status) << out.toStdString() << error.toStdString();
    ASSERT_TRUE(QJsonDocument::fromJson(row.answer).isObject()) << row.answer;
    const std::string expected = compact(row.answer);
    if (QString::fromUtf8(row.program) == "tovrin-wifi") {
        EXPECT_EQ(out.toStdString(), "");
        EXPECT_EQ(compact(error), expected);
    } else {
        EXPECT_EQ(out.count('\n'), 1) << out.toStdString();
        EXPECT_TRUE(out.endsWith('\n')) << out.toStdString();
        EXPECT_EQ(compact(out), expected);
        EXPECT_EQ(error.toStdString(), "");
    }
}

const char* const wifiSilent = R"({"error": "platform", "code": 0, "message": "NetworkManager did not answer"})";
const char* const wifiStoreSilent =
    R"j({"error": "The secret store is not running or did not answer. (the Secret Service did not answer)",
        "code": -25291})j";
const char* const wifiJoinSilent =
    R"j({"error": "Could not use the saved Wi-Fi password (the Secret Service did not answer)", "code": -25291})j";
const char* const phoneStoreSilent = R"j({"error": "无法保存设备凭据，请检查本机钥匙串。 (the Secret Service did not answer)"})j";

// NetworkManager (the system bus's, here a private bus) for tovrin-wifi.
class NetworkManagerSilence : public ::testing::TestWithParam<Row> {};

TEST_P(NetworkManagerSilence, TheWiFiToolFailsNamingIt)
{
    const Row& row = GetParam();
    linktest::ensureApplication();
    SilentService service(QStringLiteral(TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinPlatformTests/wifi_world.py"),
                          QStringLiteral("org.freedesktop.NetworkManager"),
                          row.method == nullptr ? QString()
                                                : QString::fromUtf8(row.method) +
                                                      (row.silence == Silence::slow ? "=15" : "=never"));
    ASSERT_TRUE(service.started());
    // A Wi-Fi interface that is on a network, so each step has something to read.
    const auto added = service.call(QStringLiteral("/org/freedesktop"), QStringLiteral("org.freedesktop.DBus.Mock"),
                                    QStringLiteral("AddWiFi"), {QStringLiteral("wifi0"), QStringLiteral("wlan0"), 100u});
    ASSERT_EQ(added.type(), QDBusMessage::ReplyMessage) << added.errorMessage().toStdString();
    if (row.silence == Silence::stopped) {
        ASSERT_TRUE(service.stop());
    }

    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("TOVRIN_PLATFORM"));
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), service.address());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    expectAnswer(row, environment);

    // What it was asked, once it has taken its calls in.
    service.resume();
    for (const auto& [method, count] : row.calls) {
        EXPECT_EQ(service.calls(QStringLiteral("/org/freedesktop"), method), count) << method.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NetworkManagerSilence,
    ::testing::Values(
        // Its first question unanswered: no second one waits on it too.
        Row{"StoppedScan", "tovrin-wifi", {"scan"}, Silence::stopped, nullptr, 1, wifiSilent,
            {{"GetAll", 1}, {"GetDevices", 0}}},
        Row{"StoppedCurrent", "tovrin-wifi", {"current", "wlan0"}, Silence::stopped, nullptr, 1, wifiSilent,
            {{"GetAll", 1}, {"GetDevices", 0}}},
        Row{"SlowCurrent", "tovrin-wifi", {"current", "wlan0"}, Silence::slow, "GetAll", 1, wifiSilent,
            {{"GetAll", 1}, {"GetDevices", 0}}},
        Row{"NeverCurrent", "tovrin-wifi", {"current"}, Silence::never, "GetDevices", 1, wifiSilent,
            {{"GetDevices", 1}}},
        Row{"SlowScanRequest", "tovrin-wifi", {"scan"}, Silence::slow, "RequestScan", 1, wifiSilent,
            {{"RequestScan", 1}, {"GetAllAccessPoints", 0}}},
        // A list of networks never given is no empty list.
        Row{"NeverAccessPoints", "tovrin-wifi", {"scan"}, Silence::never, "GetAllAccessPoints", 1, wifiSilent,
            {{"GetAllAccessPoints", 1}, {"GetManagedObjects", 0}}},
        Row{"NeverAccessPointsJoin", "tovrin-wifi", {"join", "Home"}, Silence::never, "GetAllAccessPoints", 1,
            wifiSilent, {{"GetAllAccessPoints", 1}, {"AddAndActivateConnection2", 0}}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A Secret Service that answers its liveness probe but opens no session (or
// only after libsecret's limit), for both programs.
class SecretServiceSilence : public ::testing::TestWithParam<Row> {};

TEST_P(SecretServiceSilence, TheProgramFailsNamingIt)
{
    const Row& row = GetParam();
    linktest::ensureApplication();
    SilentService service(QStringLiteral(TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinLinkTests/dbus/opening_secrets.py"),
                          QStringLiteral("org.freedesktop.secrets"),
                          QString::fromUtf8(row.method) + (row.silence == Silence::slow ? "=40" : "=never"));
    ASSERT_TRUE(service.started());
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("TOVRIN_PLATFORM"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), service.address());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    expectAnswer(row, environment);
    for (const auto& [method, count] : row.calls) {
        EXPECT_EQ(service.calls(QStringLiteral("/org/freedesktop/secrets"), method), count) << method.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SecretServiceSilence,
    ::testing::Values(
        Row{"PhoneStatusNever", "tovrin_phone", {"--account", "silent-test", "status"}, Silence::never, "OpenSession", 2,
            phoneStoreSilent, {{"OpenSession", 1}}},
        Row{"PhoneForgetSlow", "tovrin_phone", {"--account", "silent-test", "forget"}, Silence::slow, "OpenSession", 2,
            phoneStoreSilent, {{"OpenSession", 1}}},
        Row{"WiFiRememberNever", "tovrin-wifi", {"remember", "Home"}, Silence::never, "OpenSession", 1,
            wifiStoreSilent, {{"OpenSession", 1}}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The real gnome-keyring of the test's own, stopped.
class StoppedKeyring : public ::testing::TestWithParam<Row> {};

TEST_P(StoppedKeyring, TheProgramFailsNamingIt)
{
    TOVRIN_NEED_PRIVATE_SECRET_SERVICE();
    TOVRIN_ON_OWN_SECRET_SERVICE();
    const Row& row = GetParam();
    linktest::ensureApplication();
    linktest::StoppedSecretService keyring;
    ASSERT_EQ(keyring.unavailable(), "");
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("TOVRIN_PLATFORM"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    // A join first finds its network, then asks the keyring for its password.
    std::optional<SilentService> networkManager;
    if (row.arguments.front() == "join") {
        networkManager.emplace(QStringLiteral(TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinPlatformTests/wifi_world.py"),
                               QStringLiteral("org.freedesktop.NetworkManager"), QString());
        ASSERT_TRUE(networkManager->started());
        const auto mock = [&](const QString& method, const QVariantList& arguments) {
            return networkManager->call(QStringLiteral("/org/freedesktop"), QStringLiteral("org.freedesktop.DBus.Mock"),
                                        method, arguments);
        };
        const auto device = mock(QStringLiteral("AddWiFi"), {QStringLiteral("wifi0"), QStringLiteral("wlan0"), 30u});
        ASSERT_EQ(device.type(), QDBusMessage::ReplyMessage) << device.errorMessage().toStdString();
        // WPA2 personal (RSN PSK with CCMP).
        const auto network = mock(QStringLiteral("AddAP"), {device.arguments().front(), QStringLiteral("home"),
                                                            QByteArray("Home"), 1u, 0u, 0x188u,
                                                            QVariant::fromValue(uchar(70)), QStringLiteral("secret")});
        ASSERT_EQ(network.type(), QDBusMessage::ReplyMessage) << network.errorMessage().toStdString();
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), networkManager->address());
    }
    expectAnswer(row, environment);
    if (networkManager) {
        for (const auto& [method, count] : row.calls) {
            EXPECT_EQ(networkManager->calls(QStringLiteral("/org/freedesktop"), method), count) << method.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StoppedKeyring,
    ::testing::Values(Row{"PhoneStatus", "tovrin_phone", {"--account", "silent-test", "status"}, Silence::stopped,
                          nullptr, 2, phoneStoreSilent, {}},
                      Row{"WiFiRemember", "tovrin-wifi", {"remember", "Home"}, Silence::stopped, nullptr, 1,
                          wifiStoreSilent, {}},
                      // No password read is no join without one.
                      Row{"WiFiJoin", "tovrin-wifi", {"join", "Home"}, Silence::stopped, nullptr, 1, wifiJoinSilent,
                          {{"AddAndActivateConnection2", 0}, {"AddAndActivateConnection", 0}}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrin
