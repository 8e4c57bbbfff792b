#pragma once
// A private X server (Xvfb) for a test, stopped with the object. A machine may
// have none to give: Xvfb missing, or refused its socket or its memory (as in
// some containers). Then the object says why, and the test skips with that.

#include "Common/Eventually.hpp"

#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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
        server_.setProcessChannelMode(QProcess::MergedChannels);
        // A few numbers, in case another test took one between the check and the start.
        for (int attempt = 0; attempt < 5 && display_.isEmpty(); ++attempt) {
            const int number = 400 + static_cast<int>(QRandomGenerator::global()->bounded(500));
            if (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)) ||
                QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))) {
                continue;
            }
            server_.start(program, {QStringLiteral(":%1").arg(number), QStringLiteral("-screen"), QStringLiteral("0"),
                                    screen, QStringLiteral("-nolisten"), QStringLiteral("tcp")});
            const bool settled = eventually(
                [&] {
                    return server_.state() == QProcess::NotRunning ||
                           QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number));
                },
                std::chrono::seconds(30));
            if (settled && server_.state() == QProcess::Running) {
                display_ = QStringLiteral(":%1").arg(number);
                unavailable_.clear();
                return;
            }
            stop();
            const QString said = QString::fromLocal8Bit(server_.readAll()).trimmed();
            unavailable_ = "Xvfb did not start" + (said.isEmpty() ? std::string(settled ? "" : " within 30 s")
                                                                   : ": " + said.right(600).toStdString());
        }
        if (unavailable_.empty()) {
            unavailable_ = "no free display number for Xvfb";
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
    void stop()
    {
        if (server_.state() == QProcess::NotRunning) {
            return;
        }
        server_.terminate();
        if (!server_.waitForFinished(5000)) {
            server_.kill();
            server_.waitForFinished();
        }
    }

    QProcess server_;
    QString display_;
    std::string unavailable_;
};

}  // namespace tovrin::testing

// Skips the test, with the reason, where `display` (a PrivateDisplay) has no server.
#define TOVRIN_NEED_PRIVATE_DISPLAY(display)                                                  \
    do {                                                                                      \
        if (!(display).unavailable().empty()) {                                               \
            GTEST_SKIP() << "needs a private X display: " << (display).unavailable();         \
        }                                                                                     \
    } while (false)
