#pragma once
// For the tests that need a real X11 display: a test on the offscreen
// platform starts a private Xvfb and runs some of its binary's tests again in
// a child process on it.

#include "Common/PrivateDisplay.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <gtest/gtest.h>

namespace tovrin::testing {

inline bool onX11() { return QGuiApplication::platformName() == QStringLiteral("xcb"); }

// Runs this binary's tests matching `filter` in a child process on a private
// X display, and fails with their output when they do; skips with the reason
// where the machine gives no display.
inline void runOnPrivateX11Display(const QString& filter)
{
    PrivateDisplay display;
    TOVRIN_NEED_PRIVATE_DISPLAY(display);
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
