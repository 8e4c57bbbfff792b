/*
 * Gives a test its own message bus and lets it put mocked system services there. Constructing the
 * bus starts a daemon, reads the address it prints and opens a named Qt connection to it; each
 * mock is then started as a child process that is pointed at that address through its environment.
 * A mock counts as ready once its bus name is seen through the bus's own connection, for which the
 * event loop is polled. Failures to start are thrown as exceptions, and destruction ends the mocks
 * before the daemon they talk to.
 */
#pragma once
// A D-Bus daemon of the test's own, and python-dbusmock services on it
// standing in for system services. Nothing touches the machine's buses.

#include "Common/CoroutineTesting.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tovrin::testing {

// Runs the event loop until `done` holds or the generous deadline passes;
// answers `done` at the end.
inline bool pollUntil(const std::function<bool()>& done, int milliseconds = 15000)
{
    // The condition is tested before any event is processed, so one that already holds returns at
    // once. It is tested once more after the deadline, in case the last round of events fulfilled
    // it. Each round is capped at 20 ms so that a steady stream of events cannot hide the
    // deadline.
    QDeadlineTimer deadline(milliseconds);
    while (!done()) {
        if (deadline.hasExpired()) {
            return done();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Owns the daemon, the connection and the mock processes, and ends them all in its destructor.
// Copying is deleted because two owners would end the same processes.
class PrivateBus {
public:
    PrivateBus()
    {
        ensureCoreApplication();
        daemon_.setProgram("dbus-daemon");
        // With --nofork the daemon stays the direct child that the destructor can kill, and
        // --print-address=1 writes the address to standard output, where it is read below.
        daemon_.setArguments({"--session", "--nofork", "--nopidfile", "--print-address=1"});
        daemon_.start();
        if (!daemon_.waitForStarted(10000)) {
            throw std::runtime_error("dbus-daemon did not start");
        }
        QDeadlineTimer deadline(10000);
        // Waits for a complete line, since a first chunk of output could hold just part of the
        // address. If none comes in time, the address stays empty and the constructor throws.
        while (!daemon_.canReadLine() && !deadline.hasExpired()) {
            daemon_.waitForReadyRead(200);
        }
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        if (address_.isEmpty()) {
            throw std::runtime_error("dbus-daemon printed no address");
        }
        // Qt keeps connections by name for the whole process, and connecting again under a used
        // name would return the old one. The counter gives "tovrin-test-bus-1", then
        // "tovrin-test-bus-2", so several buses can exist side by side.
        static std::atomic<int> serial{0};
        name_ = QStringLiteral("tovrin-test-bus-%1").arg(++serial);
        connection_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, name_));
        if (!connection_->isConnected()) {
            throw std::runtime_error("cannot connect to the private bus");
        }
    }

    ~PrivateBus()
    {
        // The mocks go first, while their bus still runs. The own handle is dropped before the
        // name is removed from Qt's registry, as a connection closes only when its last reference
        // is gone.
        for (auto& mock : mocks_) {
            mock->kill();
            mock->waitForFinished(5000);
        }
        connection_.reset();
        QDBusConnection::disconnectFromBus(name_);
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }

    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const QString& address() const { return address_; }
    QDBusConnection connection() const { return *connection_; }

    // Starts a dbusmock template as a system service on this bus and waits
    // until it owns `busName`.
    void startSystemMock(const QString& templatePath, const QString& busName, const QString& parametersJson = {})
    {
        auto mock = std::make_unique<QProcess>();
        auto environment = QProcessEnvironment::systemEnvironment();
        // Set for the child alone: --system makes dbusmock look for the system bus, and this
        // variable leads it to the private daemon.
        environment.insert("DBUS_SYSTEM_BUS_ADDRESS", address_);
        mock->setProcessEnvironment(environment);
        mock->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mock->setStandardOutputFile(QProcess::nullDevice());
        QStringList arguments{"-m", "dbusmock", "--system", "--template", templatePath};
        if (!parametersJson.isEmpty()) {
            arguments << "--parameters" << parametersJson;
        }
        // The distribution's interpreter, which has python3-dbusmock.
        mock->start("/usr/bin/python3", arguments);
        if (!mock->waitForStarted(10000)) {
            throw std::runtime_error("dbusmock did not start");
        }
        // Stored before the wait, so that a mock which never takes its name is still ended by the
        // destructor after the throw.
        mocks_.push_back(std::move(mock));
        // Starting the interpreter is not enough: a client that calls before the name is owned
        // would find no service. A failed query yields false and is simply asked again.
        const bool owned =
            pollUntil([&] { return connection_->interface()->isServiceRegistered(busName).value(); }, 20000);
        if (!owned) {
            throw std::runtime_error("dbusmock did not take its bus name");
        }
    }

private:
    QProcess daemon_;
    QString address_;
    QString name_;
    std::unique_ptr<QDBusConnection> connection_;
    std::vector<std::unique_ptr<QProcess>> mocks_;
};

}  // namespace tovrin::testing
