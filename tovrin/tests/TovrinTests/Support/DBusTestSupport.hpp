#pragma once
// Private D-Bus buses for tests, and python3-dbusmock services on them: one
// bus stands in for the system bus (logind), another for the session bus
// (screen saver, portal). Nothing touches the machine's own buses.

#include "ShellTestSupport.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QVariant>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>

namespace tovrin::dbustesting {

// Ends a bus or a service: SIGTERM, on which dbus-daemon removes its socket (SIGKILL leaves it
// behind), then SIGKILL should it not end within a generous while.
inline void endProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    // A service a test stopped (SIGSTOP) takes its SIGTERM only once it goes on.
    ::kill(static_cast<pid_t>(process.processId()), SIGCONT);
    process.terminate();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(30000);
    }
}

class PrivateBus {
public:
    // `activation` false: a bus that starts nothing on demand, so a service
    // installed on this machine (gnome-keyring's Secret Service) is absent
    // unless a test runs it. `listen`: the daemon's address (as "unix:path=…"),
    // when not one of its own choice in the temporary folder.
    explicit PrivateBus(bool activation = true, const QString& listen = {})
    {
        testing::ensureCoreApplication();
        QStringList arguments{"--session", "--nofork", "--print-address=1"};
        if (!activation) {
            // The session bus's own rules, with an empty folder for services.
            empty_.emplace();
            QFile config(empty_->filePath("bus.conf"));
            if (config.open(QIODevice::WriteOnly)) {
                config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><keep_umask/><listen>unix:tmpdir=/tmp</listen>"
                             "<auth>EXTERNAL</auth><servicedir>" +
                             empty_->path().toUtf8() +
                             "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                             "</busconfig>\n");
                config.close();
            }
            arguments = {"--config-file=" + config.fileName(), "--nofork", "--print-address=1"};
        }
        // Its socket in this test's temporary folder rather than the configuration's /tmp.
        arguments << "--address=" + (listen.isEmpty() ? "unix:tmpdir=" + QDir::tempPath() : listen);
        daemon_.start("dbus-daemon", arguments);
        if (!daemon_.waitForStarted(10000)) {
            return;
        }
        testing::eventually([this] { return daemon_.canReadLine(); });
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        static std::atomic<int> count{0};
        name_ = QStringLiteral("tovrin-test-bus-%1").arg(++count);
        connection_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, name_));
    }
    ~PrivateBus()
    {
        connection_.reset();
        QDBusConnection::disconnectFromBus(name_);
        endProcess(daemon_);
    }

    const QString& address() const { return address_; }
    QDBusConnection& connection() { return *connection_; }
    bool isConnected() const { return connection_ && connection_->isConnected(); }

    bool hasService(const QString& service)
    {
        auto registered = connection_->interface()->isServiceRegistered(service);
        return registered.isValid() && registered.value();
    }

private:
    std::optional<QTemporaryDir> empty_;
    QProcess daemon_;
    QString address_;
    QString name_;
    std::unique_ptr<QDBusConnection> connection_;
};

// How a service answers one of its methods: at once, late, or never. A late
// or never answering one is alive meanwhile (it answers its liveness probe,
// Peer.Ping, and its other methods at once), as a portal whose backend is
// slow, or logind waiting on polkit, is.
// Any of them can count the calls it gets (`MockService::calls`).
struct Answering {
    QString method;  // empty: every method at once
    std::optional<int> lateSeconds;  // none: never
    bool counted = false;

    static Answering late(QString method, int seconds) { return {std::move(method), seconds, true}; }
    static Answering never(QString method) { return {std::move(method), std::nullopt, true}; }
    // Every method at once, its calls counted.
    static Answering counting() { return {{}, std::nullopt, true}; }
    bool atOnce() const { return !counted; }
};

// A dbusmock service from a template (a name of dbusmock's own or a file).
class MockService {
public:
    // `parameters`: the template's, as JSON (none: its defaults). `answering`:
    // which method it answers late or never (Support/dbus/answer_late.py).
    MockService(PrivateBus& bus, bool system, const QString& templateName, const QString& service,
                const QString& parameters = {}, const Answering& answering = {})
        : bus_(&bus), service_(service)
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", bus.address());
        QStringList arguments{"-m", "dbusmock"};
        if (!answering.atOnce()) {
            if (!answering.method.isEmpty()) {
                environment.insert("TOVRIN_ANSWER_LATE", answering.method + "=" +
                                                             (answering.lateSeconds ? QString::number(*answering.lateSeconds)
                                                                                    : QString("never")));
            }
            arguments = {QStringLiteral(TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinTests/Support/dbus/answer_late.py")};
        }
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        arguments << (system ? "--system" : "--session") << "--template" << templateName;
        if (!parameters.isEmpty()) {
            arguments << "--parameters" << parameters;
        }
        process_.start("/usr/bin/python3", arguments);
        started_ = process_.waitForStarted(10000) && testing::eventually([&] { return bus.hasService(service); });
    }
    ~MockService() { stop(); }

    void stop()
    {
        endProcess(process_);
    }
    bool started() const { return started_; }
    // Stops the service as a busy or locked one behaves (it keeps its name
    // and answers nothing), or lets it go on.
    bool pause() { return ::kill(static_cast<pid_t>(process_.processId()), SIGSTOP) == 0; }
    bool resume() { return ::kill(static_cast<pid_t>(process_.processId()), SIGCONT) == 0; }

    // Of a service that answers late or never: the calls of `method` it got
    // so far (any object), and the replies it holds back now; -1 when it
    // cannot tell. Asked of `path`, one of its objects.
    int calls(const QString& path, const QString& method) { return count(path, "Calls", {method}); }
    int pendingReplies(const QString& path) { return count(path, "Pending", {}); }
    // From now on, answers `method` late (`seconds`), never (below 0) or at
    // once (0); a service started with `Answering::counting()` or the like.
    bool answer(const QString& path, const QString& method, double seconds)
    {
        auto message = QDBusMessage::createMethodCall(service_, path, "org.tovrin.TestLate", "Answer");
        message.setArguments({method, seconds});
        return bus_->connection().call(message, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
    }

private:
    int count(const QString& path, const QString& what, const QVariantList& arguments)
    {
        auto message = QDBusMessage::createMethodCall(service_, path, "org.tovrin.TestLate", what);
        message.setArguments(arguments);
        const auto reply = bus_->connection().call(message, QDBus::Block, 10000);
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                   ? static_cast<int>(reply.arguments().front().toUInt())
                   : -1;
    }

    PrivateBus* bus_;
    QString service_;
    QProcess process_;
    bool started_ = false;
};

inline QString testTemplate(const char* name)
{
    return QStringLiteral(TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinTests/Support/dbus/") + QString::fromLatin1(name);
}

// The desktop portal's Settings (settings.py) on `bus`: settings set or
// changed, each change announced, and a portal from before ReadOne.
class SettingsPortal {
public:
    struct Held {
        QString group;
        QString key;
        QVariant value;
    };
    static constexpr const char* path = "/org/freedesktop/portal/desktop";
    // `held`: what the portal holds from its start, never announced.
    // `answering`: a method it answers late or never (a portal whose backend
    // is slow), its calls counted.
    explicit SettingsPortal(PrivateBus& bus, const std::vector<Held>& held = {}, const Answering& answering = {})
        : bus_(bus), service_(bus, false, testTemplate("settings.py"), "org.freedesktop.portal.Desktop", parameters(held),
                              answering)
    {
    }
    bool started() const { return service_.started(); }
    // Of a portal started with an `answering`: the calls of `method` it got,
    // and the replies it holds back now.
    int calls(const QString& method) { return service_.calls(path, method); }
    int pendingReplies() { return service_.pendingReplies(path); }
    // Changes a setting as the desktop does: another program (gdbus) asks
    // the portal, which broadcasts SettingChanged from its own connection.
    // Nothing of D-Bus's is built in this process for it, so a program that
    // listens here meets the signal as a fresh Tovrin does.
    bool change(const QString& group, const QString& key, const QVariant& value)
    {
        return gdbus({"Change", group, key, gvariantText(value)});
    }
    bool beOld() { return gdbus({"BeOld"}); }
    void stop() { service_.stop(); }

    // `value` as GVariant text: a whole number (unsigned 32 bits), a
    // Boolean, a double or a string.
    static QString gvariantText(const QVariant& value)
    {
        switch (value.metaType().id()) {
        case QMetaType::UInt:
            return QStringLiteral("<uint32 %1>").arg(value.toUInt());
        case QMetaType::Int:
            return QStringLiteral("<int32 %1>").arg(value.toInt());
        case QMetaType::Bool:
            return value.toBool() ? QStringLiteral("<true>") : QStringLiteral("<false>");
        case QMetaType::Double:
            return QStringLiteral("<double %1>").arg(value.toDouble());
        default:
            return QStringLiteral("<'%1'>").arg(value.toString());
        }
    }

private:
    static QString parameters(const std::vector<Held>& held)
    {
        if (held.empty()) {
            return {};
        }
        QJsonArray settings;
        for (const Held& setting : held) {
            const int type = setting.value.metaType().id();
            const QString kind = type == QMetaType::UInt     ? "u"
                                 : type == QMetaType::Int    ? "i"
                                 : type == QMetaType::Bool   ? "b"
                                 : type == QMetaType::Double ? "d"
                                                             : "s";
            settings.append(QJsonArray{setting.group, setting.key, kind, QJsonValue::fromVariant(setting.value)});
        }
        return QString::fromUtf8(QJsonDocument(QJsonObject{{"settings", settings}}).toJson(QJsonDocument::Compact));
    }
    bool gdbus(QStringList method)
    {
        method.front().prepend(QStringLiteral("org.freedesktop.portal.Settings."));
        QProcess call;
        call.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        call.start("gdbus", QStringList{"call", "--address", bus_.address(), "--dest", "org.freedesktop.portal.Desktop",
                                        "--object-path", "/org/freedesktop/portal/desktop", "--method"} +
                                method);
        return call.waitForFinished(30000) && call.exitStatus() == QProcess::NormalExit && call.exitCode() == 0;
    }
    PrivateBus& bus_;
    MockService service_;
};

// The desktop the real Tovrin meets in the whole-program tests: logind mocked
// on a private system bus, the screen saver on a private session bus.
struct MockedDesktop {
    PrivateBus system;
    PrivateBus session;
    std::optional<MockService> logind;
    std::optional<MockService> screenSaver;

    // `activation` false: the buses start no installed service on demand.
    // `sessionListen`: where the session bus listens, when not where it chooses.
    explicit MockedDesktop(bool activation = true, const QString& sessionListen = {})
        : system(activation), session(activation, sessionListen)
    {
        if (system.isConnected() && session.isConnected()) {
            logind.emplace(system, true, "logind", "org.freedesktop.login1");
            screenSaver.emplace(session, false, testTemplate("screensaver.py"), "org.freedesktop.ScreenSaver");
        }
    }
    bool busesConnected() const { return system.isConnected() && session.isConnected(); }
    bool mocksStarted() const { return logind && logind->started() && screenSaver && screenSaver->started(); }

    // What `systemd-inhibit --list` shows against the system bus.
    std::string inhibitors() const
    {
        QProcess list;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SYSTEM_BUS_ADDRESS", system.address());
        environment.insert("SYSTEMD_PAGER", "");
        list.setProcessEnvironment(environment);
        list.start("systemd-inhibit", {"--list", "--no-pager"});
        if (!list.waitForFinished(10000)) {
            list.kill();
            list.waitForFinished();
            return {};
        }
        return list.readAllStandardOutput().toStdString();
    }

    // `base` for Tovrin on these buses and on Linux facilities, without a
    // display, its configuration, state and runtime folders below `root`
    // (the runtime folder made, owner only).
    QProcessEnvironment programEnvironment(QProcessEnvironment base, const std::filesystem::path& root) const
    {
        std::filesystem::create_directories(root / "run");
        std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "TOVRIN_PLATFORM", "TOVRIN_SIM_DIR"}) {
            base.remove(name);
        }
        base.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "config").string()));
        base.insert("XDG_STATE_HOME", QString::fromStdString((root / "state").string()));
        base.insert("XDG_RUNTIME_DIR", QString::fromStdString((root / "run").string()));
        base.insert("DBUS_SYSTEM_BUS_ADDRESS", system.address());
        base.insert("DBUS_SESSION_BUS_ADDRESS", session.address());
        return base;
    }
};

// What `gdbus call` prints for `method` of `destination` on the bus at
// `address`: another program's connection, so nothing of this process's
// D-Bus is in the way. Empty when the call failed.
inline std::string gdbusCall(const QString& address, const QString& destination, const QString& path,
                             const QString& method, const QStringList& arguments = {})
{
    QProcess call;
    call.start("gdbus", QStringList{"call", "--address", address, "--dest", destination, "--object-path", path,
                                    "--method", method} +
                            arguments);
    if (!call.waitForFinished(30000)) {
        call.kill();
        call.waitForFinished();
        return {};
    }
    return call.exitCode() == 0 ? call.readAllStandardOutput().toStdString() : std::string();
}

// Whether a dbusmock service has recorded a call of `method` (one it mocks).
inline bool mockRecorded(PrivateBus& bus, const QString& service, const QString& path, const QString& method)
{
    // Each call is (time, arguments): its time, a uint64, shows in gdbus's text.
    const std::string calls = gdbusCall(bus.address(), service, path, "org.freedesktop.DBus.Mock.GetMethodCalls", {method});
    return calls.find("uint64") != std::string::npos;
}

// A call's arguments; empty on an error reply.
inline QList<QVariant> call(QDBusConnection& bus, const QString& service, const QString& path,
                            const QString& interface, const QString& method)
{
    auto message = QDBusMessage::createMethodCall(service, path, interface, method);
    auto reply = bus.call(message, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments() : QList<QVariant>{};
}

}  // namespace tovrin::dbustesting
