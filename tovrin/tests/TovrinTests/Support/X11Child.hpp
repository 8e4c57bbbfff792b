#pragma once
// For the tests that need a real X11 display: a test on the offscreen
// platform starts a private Xvfb and runs some of its binary's tests again in
// a child process on it, with or without a window manager (openbox, or xfwm4
// with or without its compositor): under one, windows are activated and focused
// the way a desktop does it, a step behind each request, and kept on the screen.

#include "Common/Eventually.hpp"
#include "Common/Needs.hpp"
#include "Common/PrivateDisplay.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>

#include <sys/types.h>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

namespace tovrin::testing {

inline bool onX11() { return QGuiApplication::platformName() == QStringLiteral("xcb"); }

// A move made by someone else than the program, as the window manager makes
// it: a request to the X server that Qt hears of afterwards.
inline void moveFromOutside(QWidget& window, QPoint to)
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(x11, nullptr);
    const std::uint32_t values[] = {static_cast<std::uint32_t>(to.x()), static_cast<std::uint32_t>(to.y())};
    xcb_configure_window(x11->connection(), static_cast<xcb_window_t>(window.winId()),
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    xcb_flush(x11->connection());
}

// xfwm4 runs without its compositor, xfwm4Compositing with it.
enum class WindowManager { none, openbox, xfwm4, xfwm4Compositing };

// Names, in the child's environment, the process of the window manager.
constexpr const char* windowManagerPidVariable = "TOVRIN_TEST_WINDOW_MANAGER_PID";

// ctest stops a test of this program after 900 s (CMakeLists.txt).
constexpr int childLimitMilliseconds = 870000;

// Runs this binary's tests matching `filter` in a child process on a private
// X display, and fails with their output when they do; skips with the reason
// where the machine gives no display.
// `screen`: its size as Xvfb takes it.
inline void runOnPrivateX11Display(const QString& filter, WindowManager manager = WindowManager::none,
                                   const QString& screen = QStringLiteral("1280x800x24"))
{
    PrivateDisplay display(screen);
    TOVRIN_NEED_PRIVATE_DISPLAY(display);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("DISPLAY", display.display());
    environment.remove("WAYLAND_DISPLAY");
    QProcess openbox;
    // xfwm4 reads its settings through xfconfd, which a session bus of its
    // own starts on demand, both with a configuration folder of their own.
    QProcess bus;
    QTemporaryDir managerHome;
    if (manager != WindowManager::none) {
        const char* program = manager == WindowManager::openbox ? "openbox" : "xfwm4";
        for (const char* tool : {program, "xprop", "dbus-daemon"}) {
            TOVRIN_NEED(QStandardPaths::findExecutable(tool).isEmpty()
                            ? std::string(tool) + " (scripts/setup --tests installs it)"
                            : std::string());
        }
        QProcessEnvironment managerEnvironment = environment;
        QStringList arguments{"--sm-disable"};
        if (manager == WindowManager::xfwm4 || manager == WindowManager::xfwm4Compositing) {
            ASSERT_TRUE(managerHome.isValid());
            managerEnvironment.insert("XDG_CONFIG_HOME", managerHome.filePath("config"));
            managerEnvironment.insert("XDG_CACHE_HOME", managerHome.filePath("cache"));
            managerEnvironment.insert("XDG_DATA_HOME", managerHome.filePath("data"));
            bus.setProcessEnvironment(managerEnvironment);
            // Its socket in that folder, which goes with it however the bus ends.
            bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1",
                                      "--address=unix:tmpdir=" + managerHome.path()});
            ASSERT_TRUE(bus.waitForStarted(30000));
            ASSERT_TRUE(eventually([&] { return bus.canReadLine(); }, std::chrono::seconds(30)));
            managerEnvironment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(bus.readLine()).trimmed());
            arguments = {manager == WindowManager::xfwm4Compositing ? "--compositor=on" : "--compositor=off",
                         "--sm-client-disable"};
        }
        openbox.setProcessEnvironment(managerEnvironment);
        openbox.setProcessChannelMode(QProcess::MergedChannels);
        openbox.start(program, arguments);
        ASSERT_TRUE(openbox.waitForStarted(30000));
        // It manages the screen once the root window names its check window.
        const auto managing = [&] {
            QProcess xprop;
            xprop.setProcessEnvironment(environment);
            xprop.start("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
            return xprop.waitForFinished(10000) && xprop.readAll().contains("window id");
        };
        ASSERT_TRUE(eventually(managing, std::chrono::seconds(60))) << openbox.readAll().toStdString();
    }
    QProcess child;
    if (manager != WindowManager::none) {
        // For a test that holds it back (HeldWindowManager).
        environment.insert(QString::fromUtf8(windowManagerPidVariable), QString::number(openbox.processId()));
    }
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=" + filter});
    ASSERT_TRUE(child.waitForStarted());
    // Under ctest's own limit, so that a child that overruns is named here
    // with what it printed, the test it was in last.
    if (!child.waitForFinished(childLimitMilliseconds)) {
        child.kill();
        child.waitForFinished(10000);
        FAIL() << "the tests on the private display did not end within " << childLimitMilliseconds / 1000
               << " s:\n"
               << child.readAll().toStdString();
    }
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_FALSE(output.contains("[  SKIPPED ]")) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ]")) << output.toStdString();
    if (openbox.state() != QProcess::NotRunning) {
        openbox.terminate();
        if (!openbox.waitForFinished(10000)) {
            openbox.kill();
            openbox.waitForFinished(10000);
        }
    }
    // xfconfd leaves with the bus it was started on.
    if (bus.state() != QProcess::NotRunning) {
        bus.kill();
        bus.waitForFinished(10000);
    }
}

// The window manager of the display, stopped for as long as this lives, as
// one that runs behind everything else on a busy desktop has yet to act on
// what it was asked; it acts on it all, in order, once this ends. Nothing
// where no window manager runs.
class HeldWindowManager {
public:
    HeldWindowManager()
    {
        bool known = false;
        const int pid = qEnvironmentVariableIntValue(windowManagerPidVariable, &known);
        if (known && pid > 0 && ::kill(pid, SIGSTOP) == 0) {
            pid_ = pid;
        }
    }
    HeldWindowManager(const HeldWindowManager&) = delete;
    HeldWindowManager& operator=(const HeldWindowManager&) = delete;
    ~HeldWindowManager()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
        }
    }

private:
    pid_t pid_ = 0;
};

}  // namespace tovrin::testing
