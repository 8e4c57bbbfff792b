#pragma once
// A private X server (Xvfb) for the tests that need a real X11 display: a
// test on the offscreen platform starts one and runs some of its binary's
// tests again in a child process on it.

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcessEnvironment>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>
#include <QTest>

#include <gtest/gtest.h>

namespace tovrin::testing {

// A private X server, stopped with the object.
class PrivateDisplay {
public:
    PrivateDisplay()
    {
        const QString program = QStandardPaths::findExecutable("Xvfb");
        if (program.isEmpty()) {
            return;
        }
        for (int attempt = 0; attempt < 10 && display_.isEmpty(); ++attempt) {
            const int number = 200 + static_cast<int>(QRandomGenerator::global()->bounded(700));
            if (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)) ||
                QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))) {
                continue;
            }
            server_.start(program, {QStringLiteral(":%1").arg(number), "-screen", "0", "1280x800x24", "-nolisten",
                                    "tcp"});
            const bool ready = QTest::qWaitFor(
                [&] {
                    return server_.state() == QProcess::NotRunning ||
                           QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number));
                },
                20000);
            if (ready && server_.state() == QProcess::Running) {
                display_ = QStringLiteral(":%1").arg(number);
            } else {
                server_.kill();
                server_.waitForFinished();
            }
        }
    }
    ~PrivateDisplay()
    {
        if (server_.state() != QProcess::NotRunning) {
            server_.terminate();
            if (!server_.waitForFinished(5000)) {
                server_.kill();
                server_.waitForFinished();
            }
        }
    }
    const QString& display() const { return display_; }
    bool available() const { return !QStandardPaths::findExecutable("Xvfb").isEmpty(); }

private:
    QProcess server_;
    QString display_;
};

inline bool onX11() { return QGuiApplication::platformName() == QStringLiteral("xcb"); }

// Runs this binary's tests matching `filter` in a child process on a private
// X display, and fails with their output when they do.
inline void runOnPrivateX11Display(const QString& filter)
{
    PrivateDisplay display;
    if (!display.available()) {
        GTEST_SKIP() << "Xvfb is not installed (scripts/setup --tests)";
    }
    ASSERT_FALSE(display.display().isEmpty()) << "no private X display could be started";
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("DISPLAY", display.display());
    environment.remove("WAYLAND_DISPLAY");
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=" + filter});
    ASSERT_TRUE(child.waitForStarted());
    ASSERT_TRUE(child.waitForFinished(180000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_FALSE(output.contains("[  SKIPPED ]")) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ]")) << output.toStdString();
}

}  // namespace tovrin::testing
