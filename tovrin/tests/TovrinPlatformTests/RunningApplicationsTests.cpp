// The running applications: desktop-file ids from systemd's unit names, the
// listing over a proc tree in a temporary folder, launches and terminations
// from dbusmock's systemd on a private bus, and the simulated world.

#include "Common/CoroutineTesting.hpp"
#include "Common/Eventually.hpp"
#include "Common/PrivateSystemBus.hpp"
#include "TovrinPlatform/RunningApplications.hpp"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <string>
#include <vector>

namespace tovrin {
namespace {

// Signals from the bus arrive later than the calls that cause them, so the tests wait for their
// effect, here for at most 20 seconds.
bool eventually(const std::function<bool()>& done)
{
    return testing::eventually(done, std::chrono::seconds(20));
}

// Opening for writing empties an existing file, so a second write replaces the first. The file is
// closed on return, so its text can be read at once. A failed assertion leaves only this function,
// not the test that called it.
void write(const QString& path, const std::string& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.data(), static_cast<qint64>(text.size()));
}

TEST(RunningApplications, UnitNamesGiveDesktopFileIds)
{
    // In "app-gnome-org.gnome.Terminal-4242.scope" the prefix, the launcher "gnome" and the number
    // fall away, leaving "org.gnome.Terminal". A dash inside an id is written \x2d in the unit's
    // name and turned back. A scope needs the trailing part, so "app-nodash.scope" gives nothing,
    // while a service may do without it.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"app-gnome-org.gnome.Terminal-4242.scope", "org.gnome.Terminal"},
        {"app-org.gnome.Nautilus@a1b2c3.service", "org.gnome.Nautilus"},
        {"app-org.gnome.Nautilus.service", "org.gnome.Nautilus"},
        {"app-flatpak-org.example.my\\x2dapp-999.scope", "org.example.my-app"},
        {"app-KDE-org.kde.konsole@12.service", "org.kde.konsole"},
        {"app-firefox-77.scope", "firefox"},
        {"session-2.scope", std::nullopt},
        {"app.slice", std::nullopt},
        {"app-.service", std::nullopt},
        {"app-nodash.scope", std::nullopt},
        {"dbus.service", std::nullopt},
    };
    for (const auto& [unit, id] : cases) {
        EXPECT_EQ(applicationIdFromUnit(unit), id) << unit;
    }
}

// Builds a small proc tree in which only some processes should be listed; each test gets its own
// copy, removed afterwards.
class SystemdRunningApplicationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::ensureCoreApplication();
        ASSERT_TRUE(folder.isValid());
        // "0::" opens the line of the unified cgroup hierarchy. The user id in "user@" is this
        // test's own in one path and one higher in the other, so the second belongs to another
        // user's manager.
        const std::string mine = "0::/user.slice/user-1.slice/user@" + std::to_string(::getuid()) + ".service/app.slice/";
        const std::string other = "0::/user.slice/user-9.slice/user@" + std::to_string(::getuid() + 1) + ".service/";
        // Two live processes share this unit, the higher pid written first; the list must hold one
        // entry for it, with the lower pid, 120.
        process(230, mine + "app-gnome-org.gnome.Terminal-4242.scope");
        process(120, mine + "app-gnome-org.gnome.Terminal-4242.scope");
        process(300, mine + "app-flatpak-org.example.my\\x2dapp-999.scope");
        // The next three must stay out of the list: a login session's scope, an application under
        // another user's manager, and a service of the right manager that is no application.
        process(310, "0::/user.slice/user-1.slice/session-2.scope");
        process(320, other + "app.slice/app-org.other.App-1.scope");
        process(330, mine + "dbus.service");
        // Ended, not collected by its parent: in its unit's cgroup still, and
        // below the unit's live process.
        zombie(110, mine + "app-gnome-org.gnome.Terminal-4242.scope");
        // This unit has nothing but a zombie, so its application must not be listed at all.
        zombie(340, mine + "app-gnome-org.gnome.Ghost-7.scope");
    }

    // A process with the stat of a real zombie, this test's own child.
    void zombie(int pid, const std::string& cgroup)
    {
        process(pid, cgroup);
        // The child is not collected until its stat has been read, since its proc entry goes away
        // with the collecting.
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        const std::string path = "/proc/" + std::to_string(child) + "/stat";
        std::string stat;
        QElapsedTimer clock;
        clock.start();
        do {
            ::usleep(1000);
            // Opened anew each time round, so that the line shows the state at that moment. The
            // search includes the ')' that ends the command name, so it finds the state field.
            std::ifstream in(path);
            std::getline(in, stat);
        } while (stat.find(") Z ") == std::string::npos && clock.elapsed() < 10000);
        ::waitpid(child, nullptr, 0);
        // Checked after the waitpid, so a failure here leaves no child behind.
        ASSERT_NE(stat.find(") Z "), std::string::npos) << stat;
        // The line keeps the real child's pid in its first field, so it differs from the folder's
        // number.
        write(folder.path() + "/" + QString::number(pid) + "/stat", stat + "\n");
    }

    void process(int pid, const std::string& cgroup)
    {
        // A line of another hierarchy comes first, so the reader has to pick the "0::" line rather
        // than the first one. Live processes get no stat here, and a missing stat must not make
        // them count as ended.
        write(folder.path() + "/" + QString::number(pid) + "/cgroup", "12:cpu:/\n" + cgroup + "\n");
    }

    QTemporaryDir folder;
};

TEST_F(SystemdRunningApplicationsTest, ListsTheUsersApplicationUnitsAndAnnouncesTheirChanges)
{
    // Declared before the applications object, so the bus outlives it when the test ends.
    testing::PrivateSystemBus bus;
    ASSERT_TRUE(bus.start()) << bus.failure();
    ASSERT_TRUE(bus.startTemplate("systemd", QStringLiteral("org.freedesktop.systemd1"))) << bus.failure();
    SystemdRunningApplications applications(bus.connection(), folder.path().toStdString());
    ASSERT_TRUE(applications.hasUserManager());
    EXPECT_EQ(applications.list(), (std::vector<RunningApplication>{{120, "org.gnome.Terminal"},
                                                                    {300, "org.example.my-app"}}));

    std::vector<std::pair<bool, std::int32_t>> heard;
    QObject::connect(&applications, &RunningApplications::launched,
                     [&](std::int32_t pid) { heard.emplace_back(true, pid); });
    QObject::connect(&applications, &RunningApplications::terminated,
                     [&](std::int32_t pid) { heard.emplace_back(false, pid); });
    // "so" is the signal's signature: the unit's name as a string, then its object path. The
    // assertion inside leaves only this lambda.
    auto emitUnit = [&](const char* signal, const QString& unit) {
        auto reply = bus.mock(
            QStringLiteral("org.freedesktop.systemd1"), QStringLiteral("EmitSignal"),
            {QStringLiteral("org.freedesktop.systemd1.Manager"), QString(signal), QStringLiteral("so"),
             QVariantList{unit, QVariant::fromValue(QDBusObjectPath("/org/freedesktop/systemd1/unit/x"))}},
            QStringLiteral("/org/freedesktop/systemd1"));
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    };
    // Sent first because it should announce nothing: signals from one sender arrive in order, so
    // once the two later ones are heard this one has been passed over.
    emitUnit("UnitNew", "session-3.scope");
    emitUnit("UnitNew", "app-gnome-org.gnome.Calculator-5.scope");
    emitUnit("UnitRemoved", "app-gnome-org.gnome.Terminal-4242.scope");
    ASSERT_TRUE(eventually([&] { return heard.size() == 2; }));
    // The new unit has no process in the tree, so its launch comes with pid 0; the removed one is
    // announced with 120, the pid it was listed under.
    EXPECT_EQ(heard, (std::vector<std::pair<bool, std::int32_t>>{{true, 0}, {false, 120}}));
}

TEST_F(SystemdRunningApplicationsTest, WithoutAUserManagerTheListIsEmpty)
{
    testing::PrivateSystemBus bus;
    ASSERT_TRUE(bus.start()) << bus.failure();
    SystemdRunningApplications applications(bus.connection(), folder.path().toStdString());
    EXPECT_FALSE(applications.hasUserManager());
    // The tree does hold application processes, so the empty list comes from the absent manager
    // and not from an empty folder.
    EXPECT_TRUE(applications.list().empty());
}

// A user manager that comes after the list was made is followed from then
// on, and the list is announced as changed so it is read again.
TEST_F(SystemdRunningApplicationsTest, AUserManagerThatComesLaterIsFollowed)
{
    testing::PrivateSystemBus bus;
    ASSERT_TRUE(bus.start()) << bus.failure();
    SystemdRunningApplications applications(bus.connection(), folder.path().toStdString());
    ASSERT_FALSE(applications.hasUserManager());
    int launched = 0;
    // Connected before the manager starts, so the announcement of its coming cannot be missed. The
    // pid is ignored, as only the change counts here.
    QObject::connect(&applications, &RunningApplications::launched, [&](std::int32_t) { ++launched; });

    ASSERT_TRUE(bus.startTemplate("systemd", QStringLiteral("org.freedesktop.systemd1"))) << bus.failure();
    ASSERT_TRUE(eventually([&] { return applications.hasUserManager() && launched == 1; }));
    EXPECT_EQ(applications.list(), (std::vector<RunningApplication>{{120, "org.gnome.Terminal"},
                                                                    {300, "org.example.my-app"}}));
}

// A user manager that comes back (a new process, which sends unit signals to
// its own subscribers only) is subscribed to again, and what runs is read again.
TEST_F(SystemdRunningApplicationsTest, AUserManagerThatComesBackIsSubscribedToAgain)
{
    const std::string manager = TOVRIN_SOURCE_DIR "/tovrin/tests/TovrinTests/Support/dbus/systemd_manager.py";
    const QString service = QStringLiteral("org.freedesktop.systemd1");
    testing::PrivateSystemBus bus;
    ASSERT_TRUE(bus.start()) << bus.failure();
    ASSERT_TRUE(bus.startTemplate(manager, service)) << bus.failure();
    SystemdRunningApplications applications(bus.connection(), folder.path().toStdString());
    ASSERT_TRUE(applications.hasUserManager());
    int launched = 0;
    QObject::connect(&applications, &RunningApplications::launched, [&](std::int32_t) { ++launched; });
    // Asks the mock which Subscribe calls it has recorded. The record lives in the mock's process,
    // so a restarted one begins with none, and a call found there must have been made after the
    // return.
    const auto subscribed = [&] {
        const auto calls = bus.mock(service, QStringLiteral("GetMethodCalls"), {QStringLiteral("Subscribe")},
                                    QStringLiteral("/org/freedesktop/systemd1"));
        // While the mock is still coming up the call may fail; that counts as not yet, and the
        // wait asks again.
        if (calls.type() != QDBusMessage::ReplyMessage || calls.arguments().isEmpty()) {
            return false;
        }
        const auto list = calls.arguments().constFirst().value<QDBusArgument>();
        // The array has to be entered before atEnd() can tell whether it holds anything; the calls
        // themselves are not read.
        list.beginArray();
        const bool any = !list.atEnd();
        list.endArray();
        return any;
    };
    ASSERT_TRUE(eventually(subscribed));

    bus.stopTemplate();
    // The old manager must be off the bus before the new one starts, or the next check could be
    // answered by the old one's record.
    ASSERT_TRUE(eventually([&] { return !bus.connection().interface()->isServiceRegistered(service).value(); }));
    ASSERT_TRUE(bus.startTemplate(manager, service)) << bus.failure();
    EXPECT_TRUE(eventually(subscribed));
    // The count has run since before the stop, so the manager's going must not raise it and its
    // return must raise it once.
    EXPECT_TRUE(eventually([&] { return launched == 1; }));
    EXPECT_EQ(applications.list(), (std::vector<RunningApplication>{{120, "org.gnome.Terminal"},
                                                                    {300, "org.example.my-app"}}));
}

TEST(SimulatedRunningApplications, ReadsTheWorldEachTime)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    SimulatedRunningApplications applications(folder.path().toStdString());
    // No world file has been written yet, which must give an empty list.
    EXPECT_TRUE(applications.list().empty());
    write(folder.path() + "/world.json",
          R"({"applications": [{"pid": 4242, "id": "org.gnome.Terminal"}, {"pid": "x", "id": "bad"}, {"id": "nopid"}]})");
    // Only the first entry has both a numeric pid and an id. The other two are dropped without
    // spoiling it, and the same object sees the new file without being made again.
    EXPECT_EQ(applications.list(), (std::vector<RunningApplication>{{4242, "org.gnome.Terminal"}}));
    write(folder.path() + "/world.json", "not json");
    // A file that no longer parses empties the list, so the earlier answer is not kept.
    EXPECT_TRUE(applications.list().empty());
}

}  // namespace
}  // namespace tovrin
