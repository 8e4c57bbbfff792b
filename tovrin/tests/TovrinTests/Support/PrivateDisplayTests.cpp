// The tests' own private X server and their choice between skipping and failing.

#include "Common/Eventually.hpp"
#include "Common/Needs.hpp"
#include "Common/PrivateDisplay.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QStringList>
#include <QSocketNotifier>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <signal.h>
#include <unistd.h>

#include <xcb/xcb.h>

namespace {

// Keeps from the event loop what a process sends while it is Starting: as on a loaded
// machine where the test loses the processor after the fork and the server has made its
// socket, or even taken clients, before the loop runs again.
class WithheldStart : public QObject {
public:
    WithheldStart() { QCoreApplication::instance()->installEventFilter(this); }
    ~WithheldStart() override { QCoreApplication::instance()->removeEventFilter(this); }
    WithheldStart(const WithheldStart&) = delete;
    WithheldStart& operator=(const WithheldStart&) = delete;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::SockAct) {
            return false;
        }
        const auto* notifier = qobject_cast<QSocketNotifier*>(watched);
        const auto* process = notifier != nullptr ? qobject_cast<QProcess*>(notifier->parent()) : nullptr;
        return process != nullptr && process->state() == QProcess::Starting;
    }
};

// The variable CI as it was, put back at the end.
class CiVariable {
public:
    explicit CiVariable(const char* value)
    {
        if (const char* was = std::getenv("CI")) {
            was_ = was;
        }
        if (value != nullptr) {
            ::setenv("CI", value, 1);
        } else {
            ::unsetenv("CI");
        }
    }
    ~CiVariable()
    {
        if (was_) {
            ::setenv("CI", was_->c_str(), 1);
        } else {
            ::unsetenv("CI");
        }
    }
    CiVariable(const CiVariable&) = delete;
    CiVariable& operator=(const CiVariable&) = delete;

private:
    std::optional<std::string> was_;
};

// Whether a client is taken on the display.
bool answers(const QString& display)
{
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(display.toLocal8Bit().constData(), nullptr), &xcb_disconnect);
    return xcb_connection_has_error(connection.get()) == 0;
}

// Whether the display's server is one with a screen of that size: the servers of other tests
// running beside this one have other sizes.
bool answersWithScreen(const QString& display, QSize size)
{
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(display.toLocal8Bit().constData(), nullptr), &xcb_disconnect);
    if (xcb_connection_has_error(connection.get()) != 0) {
        return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
    return screen != nullptr && screen->width_in_pixels == size.width() && screen->height_in_pixels == size.height();
}

void needSomethingMissing() { TOVRIN_NEED("Frobnicator (scripts/setup --tests)"); }

}  // namespace

TEST(PrivateDisplay, AServerThatIsUpBeforeTheEventLoopHasSeenItStartIsTaken)
{
    tovrin::testing::ensureCoreApplication();
    {
        // The machine gives a display at all.
        tovrin::testing::PrivateDisplay plain;
        TOVRIN_NEED_PRIVATE_DISPLAY(plain);
    }
    std::optional<tovrin::testing::PrivateDisplay> display;
    {
        WithheldStart withheld;
        display.emplace();
    }
    ASSERT_EQ(display->unavailable(), "");
    ASSERT_FALSE(display->display().isEmpty());
    // A client is taken.
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(display->display().toLocal8Bit().constData(), nullptr), &xcb_disconnect);
    EXPECT_EQ(xcb_connection_has_error(connection.get()), 0);
}

// A window manager that starts as a probe which found none leaves: by default the server
// resets when its last client leaves, and turns away whoever comes meanwhile.
TEST(PrivateDisplay, AClientThatComesAsTheLastOneLeavesIsTaken)
{
    tovrin::testing::ensureCoreApplication();
    tovrin::testing::PrivateDisplay display;
    TOVRIN_NEED_PRIVATE_DISPLAY(display);
    const QByteArray name = display.display().toLocal8Bit();
    constexpr int clients = 300;
    int refused = 0;
    for (int i = 0; i < clients; ++i) {
        xcb_connection_t* connection = xcb_connect(name.constData(), nullptr);
        refused += xcb_connection_has_error(connection) != 0 ? 1 : 0;
        xcb_disconnect(connection);
    }
    EXPECT_EQ(refused, 0) << "of " << clients << " clients, each coming as the one before left";
}

// The server's socket lies in the folder every X server of the machine shares; started with
// -displayfd, the server writes no lock file beside it. However the server ends, nothing of
// it stays there once the object has gone, and a server that has since taken its number
// keeps its own socket.
TEST(PrivateDisplay, ItsSocketInTheSharedFolderGoesWithItHoweverItEnds)
{
    tovrin::testing::ensureCoreApplication();
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    struct Ending {
        const char* name;
        bool killed;          // SIGKILL, as a test that takes the display away sends
        bool numberRetaken;   // another server starts on the number meanwhile
    };
    const Ending endings[] = {
        {"ended with the object", false, false},
        {"killed", true, false},
        {"killed, its number taken by another server since", true, true},
    };
    // The server that takes the number again, told from the servers of the tests beside this one
    // by its screen's size.
    const QSize otherScreen(641, 479);
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        // While the number is free, the server of a test running beside this one may take it
        // first: the other server then cannot, and the case is tried again on a new number.
        for (int attempt = 1;; ++attempt) {
            QProcess other;
            fs::path socket;
            bool takenBeside = false;
            {
                tovrin::testing::PrivateDisplay display;
                TOVRIN_NEED_PRIVATE_DISPLAY(display);
                socket = "/tmp/.X11-unix/X" + display.display().mid(1).toStdString();
                ASSERT_TRUE(fs::is_socket(socket)) << socket;
                // Nothing beside it names the server: no lock (which an explicit number writes).
                EXPECT_FALSE(fs::exists("/tmp/.X" + display.display().mid(1).toStdString() + "-lock"));
                if (ending.killed) {
                    ASSERT_EQ(::kill(static_cast<pid_t>(display.server().processId()), SIGKILL), 0);
                    ASSERT_TRUE(display.server().waitForFinished(30000));
                    ASSERT_TRUE(fs::is_socket(socket)) << "a killed server leaves its socket";
                }
                if (ending.numberRetaken) {
                    other.start(QStringLiteral("Xvfb"),
                                {display.display(), QStringLiteral("-screen"), QStringLiteral("0"),
                                 QStringLiteral("%1x%2x24").arg(otherScreen.width()).arg(otherScreen.height()),
                                 QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
                    ASSERT_TRUE(other.waitForStarted(30000));
                    ASSERT_TRUE(tovrin::testing::eventually(
                        [&] {
                            return answersWithScreen(display.display(), otherScreen) ||
                                   other.state() == QProcess::NotRunning;
                        },
                        60s));
                    takenBeside = !answersWithScreen(display.display(), otherScreen);
                }
            }
            if (takenBeside) {
                ASSERT_LT(attempt, 5) << "each time, another server took the number first";
                continue;
            }
            if (ending.numberRetaken) {
                EXPECT_TRUE(fs::is_socket(socket)) << "the other server's socket was removed";
                EXPECT_TRUE(answersWithScreen(QString::fromStdString(":" + socket.filename().string().substr(1)),
                                              otherScreen));
                other.terminate();
                ASSERT_TRUE(other.waitForFinished(30000));
            }
            EXPECT_TRUE(tovrin::testing::eventually([&] { return !fs::exists(socket); }, 30s)) << socket;
            break;
        }
    }
}

// A run that leaves an X server's socket (and, with a number given, its lock) in /tmp: the
// check CI runs the tests under names each, and fails the run.
TEST(LeaveNoTrace, WhatAKilledXServerLeftInTheSharedFolderFailsTheRun)
{
    tovrin::testing::ensureCoreApplication();
    namespace fs = std::filesystem;
    {
        tovrin::testing::PrivateDisplay display;
        TOVRIN_NEED_PRIVATE_DISPLAY(display);
    }
    // The number the server took (it prints it), then its process id; the server killed.
    const QString killed = QStringLiteral(
        "Xvfb \"$@\" -screen 0 640x480x24 -nolisten tcp -noreset 3>\"$TMPDIR/number\" >/dev/null 2>&1 &\n"
        "server=$!\n"
        "for _ in $(seq 1200); do\n"
        "  number=$(head -1 \"$TMPDIR/number\")\n"
        "  if [ -z \"$number\" ] && [ \"$1\" != -displayfd ]; then number=${1#:}; fi\n"
        "  if [ -n \"$number\" ] && [ -S /tmp/.X11-unix/X$number ]; then break; fi\n"
        "  kill -0 $server || exit 3\n"
        "  sleep 0.05\n"
        "done\n"
        "kill -9 $server; wait $server\n"
        "rm \"$TMPDIR/number\"\n"
        "echo $number $server\n");
    // A free number for a server given one.
    int free = 0;
    for (int candidate = 5000 + ::getpid() % 1000; free == 0; ++candidate) {
        const std::string n = std::to_string(candidate);
        if (!fs::exists("/tmp/.X11-unix/X" + n) && !fs::exists("/tmp/.X" + n + "-lock")) {
            free = candidate;
        }
    }
    struct Server {
        const char* name;
        QStringList arguments;
        bool lock;
    };
    const Server servers[] = {
        {"its number chosen by itself", {"-displayfd", "3"}, false},
        {"its number given", {QStringLiteral(":%1").arg(free)}, true},
    };
    for (const Server& server : servers) {
        SCOPED_TRACE(server.name);
        QProcess run;
        QStringList said;
        std::string errors;
        std::string socket;
        // A server choosing the lowest free number (another test's) may take
        // the killed one's meanwhile: it replaces the socket left behind and
        // removes it as it ends: the run has nothing of this server's left to
        // find. The case is run again; a socket still there and unreported fails.
        for (int attempt = 0;; ++attempt) {
            auto environment = QProcessEnvironment::systemEnvironment();
            environment.insert("CI", "true");
            run.setProcessEnvironment(environment);
            run.start(QStringLiteral(TOVRIN_SOURCE_DIR "/scripts/leave-no-trace"),
                      QStringList{"bash", "-c", killed, "killed"} + server.arguments);
            ASSERT_TRUE(run.waitForStarted(30000));
            ASSERT_TRUE(run.waitForFinished(120000));
            said = QString::fromUtf8(run.readAllStandardOutput()).trimmed().split(' ');
            errors = run.readAllStandardError().toStdString();
            ASSERT_EQ(said.size(), 2) << errors;
            socket = "/tmp/.X11-unix/X" + said[0].toStdString();
            const bool taken = !fs::exists(socket) || answers(":" + said[0]);
            if (!(taken && attempt < 4)) break;
        }
        const std::string lock = "/tmp/.X" + said[0].toStdString() + "-lock";
        EXPECT_EQ(run.exitCode(), 1) << errors;
        EXPECT_NE(errors.find("still there: " + socket + "\n"), std::string::npos) << errors;
        if (server.lock) {
            EXPECT_NE(errors.find("still there: " + lock + "\n"), std::string::npos) << errors;
        }
        // Removed here while no server has taken them since.
        if (!answers(":" + said[0])) {
            std::error_code ignored;
            fs::remove(socket, ignored);
            std::ifstream in(lock);
            long named = 0;
            if (in >> named && named == said[1].toLong()) {
                fs::remove(lock, ignored);
            }
        }
    }
}

TEST(Needs, SomethingTheSetUpProvidesFailsUnderCiWhenMissing)
{
    for (const char* ci : {"true", "1"}) {
        CiVariable variable(ci);
        EXPECT_FATAL_FAILURE(needSomethingMissing(), "needs Frobnicator");
    }
    {
        CiVariable variable("false");
        EXPECT_FALSE(tovrin::testing::underCi());
    }
    CiVariable variable(nullptr);
    EXPECT_FALSE(tovrin::testing::underCi());
}
