// The tests' own private X server and their choice between skipping and failing.

#include "Common/Eventually.hpp"
#include "Common/Needs.hpp"
#include "Common/PrivateDisplay.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QProcess>
#include <QSocketNotifier>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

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
