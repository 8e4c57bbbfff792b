#pragma once
// The applications the desktop started: each one's process id and its
// identifier, the desktop-file id ("org.gnome.Terminal"). Conditions on
// running applications and the condition editor's menu read it; launches and
// terminations are announced so the Wi-Fi engine can look again at once.
//
// On Linux an application the desktop starts runs in a systemd user unit named
// by the desktop-environment convention, app-[<launcher>-]<id>[@<random>].service
// or app-[<launcher>-]<id>-<random>.scope, with "-" inside <id> written as
// \x2d. The list comes from /proc/<pid>/cgroup; launches and terminations from
// the user manager's UnitNew and UnitRemoved on the session bus. Without a user
// manager the list is empty and nothing is announced.
//
// Main thread only.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin {

struct RunningApplication {
    std::int32_t pid = 0;
    std::string identifier;

    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

class RunningApplications : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // In the order the system lists them, one entry per application.
    virtual std::vector<RunningApplication> list() = 0;

signals:
    // `pid` is 0 when the announcement does not say which process it was.
    void launched(std::int32_t pid);
    void terminated(std::int32_t pid);
};

// The desktop-file id of an application unit; none for any other unit.
std::optional<std::string> applicationIdFromUnit(std::string_view unit);

class SystemdRunningApplications final : public RunningApplications {
    Q_OBJECT

public:
    // `bus` is the session bus; `procRoot` the proc file system (another
    // folder in tests). Subscribes to the user manager whenever it comes to
    // own its name: now, later, or again after a restart.
    explicit SystemdRunningApplications(QDBusConnection bus, std::string procRoot = "/proc",
                                        QObject* parent = nullptr);
    ~SystemdRunningApplications() override;

    std::vector<RunningApplication> list() override;
    bool hasUserManager() const { return managed_; }

private slots:
    // UnitNew and UnitRemoved: (unit name, unit object).
    void unitNew(const QDBusMessage& message);
    void unitRemoved(const QDBusMessage& message);

private:
    void manage();

    QDBusConnection bus_;
    std::string procRoot_;
    bool managed_ = false;
    // The process that stood for each application unit at the last listing,
    // so that a removed unit can name it.
    std::map<std::string, std::int32_t> unitPids_;
};

// "applications" in world.json of the simulated world:
//   "applications": [{"pid": 4242, "id": "org.gnome.Terminal"}]
// Read afresh on every listing; nothing is announced.
class SimulatedRunningApplications final : public RunningApplications {
    Q_OBJECT

public:
    explicit SimulatedRunningApplications(std::string worldFolder, QObject* parent = nullptr);
    std::vector<RunningApplication> list() override;

private:
    std::string worldFolder_;
};

class FakeRunningApplications final : public RunningApplications {
    Q_OBJECT

public:
    using RunningApplications::RunningApplications;
    std::vector<RunningApplication> applications;
    int listings = 0;
    std::vector<RunningApplication> list() override
    {
        ++listings;
        return applications;
    }
    void announceLaunch(std::int32_t pid) { emit launched(pid); }
    void announceTermination(std::int32_t pid) { emit terminated(pid); }
};

}  // namespace tovrin
