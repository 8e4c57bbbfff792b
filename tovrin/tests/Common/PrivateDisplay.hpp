#pragma once
// A private X server (Xvfb) for a test, stopped with the object. Xvfb picks a free display
// number itself and writes it once it takes clients (-displayfd), so no number is guessed
// and no socket file is taken for readiness. So started it writes no lock file, and its
// socket in the shared /tmp/.X11-unix stays behind when it is killed: the object removes
// that socket once the server has ended, while it is still the one the server made. It
// never resets (-noreset): by default it resets whenever its last client leaves and turns
// away a client that comes meanwhile, as a window manager starting while a probe that
// found none disconnects. A machine may have none to give: Xvfb missing, or refused its
// memory (as in some containers). Then the object says why, and the test skips with that,
// or fails under CI (Common/Needs.hpp).

#include "Common/Eventually.hpp"
#include "Common/Needs.hpp"

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>

#include <sys/stat.h>

namespace tovrin::testing {

class PrivateDisplay {
public:
    // `screen`: the screen's width, height and depth, as Xvfb takes them.
    explicit PrivateDisplay(const QString& screen = QStringLiteral("1280x800x24"))
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (program.isEmpty()) {
            unavailable_ = "Xvfb is not installed (scripts/setup --tests)";
            return;
        }
        // A second try, should a start fail on something passing (memory, a number taken
        // by another server between Xvfb's check and its lock).
        for (int attempt = 0; attempt < 3 && display_.isEmpty(); ++attempt) {
            start(program, screen);
        }
    }
    ~PrivateDisplay() { stop(); }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // ":N", empty when there is none.
    const QString& display() const { return display_; }
    // Why there is no display, empty when there is one.
    const std::string& unavailable() const { return unavailable_; }
    // The server itself, for a test that takes the display away.
    QProcess& server() { return server_; }

private:
    void start(const QString& program, const QString& screen)
    {
        server_.setProcessChannelMode(QProcess::SeparateChannels);
        server_.start(program, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                QStringLiteral("0"), screen, QStringLiteral("-nolisten"),
                                QStringLiteral("tcp"), QStringLiteral("-noreset")});
        // The start itself is waited for here: until then the process is Starting, and stays
        // so until an event loop has seen it, however far the server has come meanwhile.
        if (!server_.waitForStarted(30000)) {
            unavailable_ = "Xvfb did not start: " + server_.errorString().toStdString();
            stop();
            return;
        }
        QByteArray number;
        const bool settled = eventually(
            [&] {
                number += server_.readAllStandardOutput();
                return number.contains('\n') || server_.state() == QProcess::NotRunning;
            },
            std::chrono::seconds(60));
        number += server_.readAllStandardOutput();
        bool isNumber = false;
        const int n = number.left(number.indexOf('\n')).trimmed().toInt(&isNumber);
        if (settled && number.contains('\n') && isNumber && server_.state() == QProcess::Running) {
            display_ = QStringLiteral(":%1").arg(n);
            number_ = n;
            pid_ = server_.processId();
            // While the server runs the socket under its number is its own: another
            // server takes the number only once the name is free.
            struct stat made {};
            if (::lstat(socketPath().c_str(), &made) == 0 && S_ISSOCK(made.st_mode)) {
                socket_ = identity(made);
            }
            unavailable_.clear();
            return;
        }
        stop();
        const QString said = QString::fromLocal8Bit(server_.readAllStandardError()).trimmed();
        unavailable_ = "Xvfb did not start" +
                       (said.isEmpty() ? std::string(settled ? " (it ended without naming its display)"
                                                             : " within 60 s")
                                       : ": " + said.right(600).toStdString());
    }

    void stop()
    {
        if (server_.state() != QProcess::NotRunning) {
            server_.terminate();
            if (!server_.waitForFinished(30000)) {
                server_.kill();
                server_.waitForFinished();
            }
        }
        removeLeftovers();
    }

    // A file's identity: a file system may give a new file the inode number of one just
    // removed, but not the same change time as well.
    using Identity = std::tuple<dev_t, ino_t, time_t, long>;
    static Identity identity(const struct stat& file)
    {
        return {file.st_dev, file.st_ino, file.st_ctim.tv_sec, file.st_ctim.tv_nsec};
    }

    std::string socketPath() const { return "/tmp/.X11-unix/X" + std::to_string(number_); }

    // Xvfb removes its socket (and a lock, where it writes one) when it ends on a signal it
    // handles; one killed (as a test that takes the display away does) leaves them in /tmp.
    // The socket is removed while it is still the file this server made (a server started
    // since on the same number has made its own); a lock while it names this server.
    void removeLeftovers()
    {
        if (number_ < 0 || pid_ <= 0) {
            return;
        }
        std::error_code ignored;
        struct stat now {};
        if (socket_ && ::lstat(socketPath().c_str(), &now) == 0 && identity(now) == *socket_) {
            std::filesystem::remove(socketPath(), ignored);
        }
        const std::string lock = "/tmp/.X" + std::to_string(number_) + "-lock";
        std::ifstream in(lock);
        long named = 0;
        if (in >> named && named == pid_) {
            std::filesystem::remove(lock, ignored);
        }
        number_ = -1;
        pid_ = 0;
        socket_.reset();
    }

    QProcess server_;
    QString display_;
    int number_ = -1;
    qint64 pid_ = 0;
    // The server's socket file as it made it.
    std::optional<Identity> socket_;
    std::string unavailable_;
};

}  // namespace tovrin::testing

// Skips the test, with the reason, where `display` (a PrivateDisplay) has no server; fails
// it under CI.
#define TOVRIN_NEED_PRIVATE_DISPLAY(display)                                             \
    TOVRIN_NEED((display).unavailable().empty() ? std::string()                          \
                                                 : "a private X display: " + (display).unavailable())
