#pragma once
// A private D-Bus daemon that stands in for the system bus, with a
// python-dbusmock template serving a system service on it. Nothing touches
// the machine's own buses; both processes are ended by their pids.
//
//   PrivateSystemBus bus;
//   ASSERT_TRUE(bus.start()) << bus.failure();
//   ASSERT_TRUE(bus.startTemplate(TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinPlatformTests/wifi_world.py",
//                                 "org.freedesktop.NetworkManager")) << bus.failure();
//   NetworkManagerRadio radio(bus.connection());

#include "Common/CoroutineTesting.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovrin::testing {

class PrivateSystemBus {
public:
    // Where the Debian python with dbusmock lives (a python3 earlier on PATH may lack it).
    static constexpr const char* python = "/usr/bin/python3";

    PrivateSystemBus() { ensureCoreApplication(); }
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    ~PrivateSystemBus()
    {
        if (!connectionName_.isEmpty()) {
            QDBusConnection::disconnectFromBus(connectionName_);
        }
        stopTemplate();
        end(daemon_);
    }

    // Starts the daemon; false (and failure()) when it does not come up.
    bool start()
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return fail("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // Its socket in this test's temporary folder rather than the configuration's /tmp.
        const char* temporary = std::getenv("TMPDIR");
        std::vector<std::string> words = {
            "dbus-daemon", "--session", "--nofork", "--print-address=1",
            "--address=unix:tmpdir=" + std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp")};
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        const int spawned = posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            daemon_ = -1;
            return fail("dbus-daemon could not start: " + std::string(std::strerror(spawned)));
        }
        // The address is the first line the daemon prints.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{out[0], POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) {
                continue;
            }
            char buffer[512];
            const ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            line.append(buffer, static_cast<std::size_t>(got));
        }
        close(out[0]);
        if (line.find('\n') == std::string::npos) {
            return fail("dbus-daemon printed no address");
        }
        address_ = line.substr(0, line.find('\n'));
        // The daemon prints its address before it sets up its SIGTERM handler, and a bus ended
        // in between dies without removing its socket. Once it has answered a connection's
        // hello its handlers are in place.
        if (!connection().isConnected()) {
            return fail("dbus-daemon did not answer at " + address_);
        }
        return true;
    }

    const std::string& address() const { return address_; }
    const std::string& failure() const { return failure_; }
    // The template's process, for tests that stop it to make it silent.
    pid_t templatePid() const { return mock_; }

    // Starts `python3 -m dbusmock --system --template <file>` on the bus and
    // waits until it owns `busName`. With `answerLate` ("Method=seconds" or
    // "Method=never", TovrinTests/Support/dbus/answer_late.py) the template
    // answers that method late or never and counts the calls it gets
    // (`lateCount`).
    bool startTemplate(const std::string& templateFile, const QString& busName, const std::string& answerLate = {})
    {
        std::vector<std::string> environment;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (std::strncmp(*variable, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0) {
                environment.emplace_back(*variable);
            }
        }
        environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address_);
        if (!answerLate.empty()) {
            environment.push_back("TOVRIN_ANSWER_LATE=" + answerLate);
        }
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> words = {python, "-m", "dbusmock", "--system", "--template", templateFile};
        if (!answerLate.empty()) {
            words = {python, TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinTests/Support/dbus/answer_late.py", "--system",
                     "--template", templateFile};
        }
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const char* log = std::getenv("TOVRIN_DBUSMOCK_LOG");
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log != nullptr ? log : "/dev/null",
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int spawned = posix_spawn(&mock_, python, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            mock_ = -1;
            return fail("dbusmock could not start: " + std::string(std::strerror(spawned)));
        }
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 20000) {
            if (connection().interface()->isServiceRegistered(busName)) {
                return true;
            }
            if (waitpid(mock_, nullptr, WNOHANG) == mock_) {
                mock_ = -1;
                return fail("dbusmock ended before it owned " + busName.toStdString());
            }
            QThread::msleep(20);
        }
        return fail("dbusmock did not own " + busName.toStdString());
    }

    void stopTemplate()
    {
        end(mock_);
    }

    // A connection of this process to the private bus.
    QDBusConnection connection()
    {
        if (connectionName_.isEmpty()) {
            static std::atomic<int> next{0};
            connectionName_ = QStringLiteral("tovrin-private-system-bus-%1").arg(next++);
            QDBusConnection::connectToBus(QString::fromStdString(address_), connectionName_);
        }
        return QDBusConnection(connectionName_);
    }

    // Of a template started with `answerLate`, asked of its object `path`:
    // the calls of `method` it got ("Calls"), or the replies it holds back
    // ("Pending"); -1 when it cannot tell.
    int lateCount(const QString& service, const QString& path, const QString& what, const QString& method = {})
    {
        auto message = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.tovrin.TestLate"), what);
        if (!method.isEmpty()) {
            message.setArguments({method});
        }
        const auto reply = connection().call(message, QDBus::Block, 10000);
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                   ? static_cast<int>(reply.arguments().constFirst().toUInt())
                   : -1;
    }

    // Calls a control method of the template (org.freedesktop.DBus.Mock on `path`).
    QDBusMessage mock(const QString& service, const QString& method, const QVariantList& arguments,
                      const QString& path = QStringLiteral("/org/freedesktop"))
    {
        auto message = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Mock"), method);
        message.setArguments(arguments);
        return connection().call(message, QDBus::Block, 10000);
    }

private:
    bool fail(std::string why)
    {
        failure_ = std::move(why);
        return false;
    }

    // SIGTERM, on which dbus-daemon removes its socket; SIGKILL should it not end within a
    // generous while.
    static void end(pid_t& pid)
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            // A process a test stopped must run to end.
            kill(pid, SIGCONT);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (waitpid(pid, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                    break;
                }
                QThread::msleep(10);
            }
            pid = -1;
        }
    }

    pid_t daemon_ = -1;
    pid_t mock_ = -1;
    std::string address_;
    std::string failure_;
    QString connectionName_;
};

}  // namespace tovrin::testing
