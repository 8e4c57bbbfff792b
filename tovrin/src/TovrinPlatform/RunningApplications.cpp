/*
 * Lists the running applications, from the units of the user's systemd manager or from a simulated
 * world's file. For systemd, list() walks the process folders, maps each process to its unit and
 * the unit's name to an application id. The manager's signals UnitNew and UnitRemoved are passed
 * on as launched and terminated. list() also stores the pid of each unit in unitPids_, and
 * unitRemoved() takes it from there, since the process may be gone by then. Signals are followed
 * only after manage() has run.
 */
#include "TovrinPlatform/RunningApplications.hpp"

#include "TovrinPlatform/ProcessState.hpp"
#include "TovrinPlatform/RegularFile.hpp"
#include "TovrinPlatform/SimulatedWorldFile.hpp"

#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <sstream>
#include <memory>

namespace tovrin {

namespace {

const QString systemdService = QStringLiteral("org.freedesktop.systemd1");
const QString systemdPath = QStringLiteral("/org/freedesktop/systemd1");
const QString systemdManager = QStringLiteral("org.freedesktop.systemd1.Manager");

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// systemd writes "-" inside a name part as \x2d; other escapes stay as written.
std::string unescapeDashes(std::string_view text)
{
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Near the end substr() gives fewer than four characters, which cannot match. On a match
        // the loop's own step skips the fourth character.
        if (text.substr(i, 4) == "\\x2d") {
            plain += '-';
            i += 3;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// Only names made wholly of digits are processes: "1234" gives 1234, while "self", "12a", "0" and
// a number too large for 32 bits give none.
std::optional<std::int32_t> pidFromName(const char* name)
{
    std::int32_t pid = 0;
    const char* end = name + std::strlen(name);
    const auto [ptr, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || ptr != end || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

// The unit a process runs in: the last component of its unified cgroup path
// that names a service or a scope, when it lies in this user's manager.
std::optional<std::string> unitOf(const std::string& cgroupFile, const std::string& userManager)
{
    const auto text = RegularFile::readStart(cgroupFile, 65536);
    if (!text) {
        return std::nullopt;
    }
    std::istringstream file(*text);
    std::string line;
    while (std::getline(file, line)) {
        // The unified hierarchy's line starts with "0::"; lines of older hierarchies carry another
        // number or a controller name and are passed over.
        if (line.rfind("0::", 0) != 0) {
            continue;
        }
        const std::string path = line.substr(3);
        if (path.find(userManager) == std::string::npos) {
            return std::nullopt;
        }
        const auto slash = path.find_last_of('/');
        std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
        // Only the final component is tested: a path ending in "/app.slice/app-demo-12.scope"
        // gives "app-demo-12.scope", and one ending in any other kind of name gives none, even
        // below a service.
        if (endsWith(last, ".scope") || endsWith(last, ".service")) {
            return last;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Strips the unit name from both ends until the id is left. "app-shell-org.demo.Notes-812.scope"
// loses "app-" and ".scope", then "-812", then "shell-", and gives "org.demo.Notes". Names of
// other shapes give none, which is how callers here tell application units from the rest.
std::optional<std::string> applicationIdFromUnit(std::string_view unit)
{
    if (unit.rfind("app-", 0) != 0) {
        return std::nullopt;
    }
    std::string_view rest = unit.substr(4);
    if (endsWith(rest, ".service")) {
        rest.remove_suffix(8);
        // app-[<launcher>-]<id>[@<random>].service
        if (const auto at = rest.find('@'); at != std::string_view::npos) {
            rest = rest.substr(0, at);
        }
    } else if (endsWith(rest, ".scope")) {
        rest.remove_suffix(6);
        // app-[<launcher>-]<id>-<random>.scope
        const auto dash = rest.rfind('-');
        // A scope must carry a random part: "app-demo.scope" has no dash left and is no
        // application.
        if (dash == std::string_view::npos) {
            return std::nullopt;
        }
        rest = rest.substr(0, dash);
    } else {
        return std::nullopt;
    }
    // Unescaped dashes separate the launcher from the id; the id is the last part.
    if (const auto dash = rest.rfind('-'); dash != std::string_view::npos) {
        rest = rest.substr(dash + 1);
    }
    if (rest.empty()) {
        return std::nullopt;
    }
    // Unescaped only after the splitting: done sooner, "my\x2dapp" would become "my-app" and be
    // cut down to "app".
    return unescapeDashes(rest);
}

// ---- systemd --------------------------------------------------------------------

SystemdRunningApplications::SystemdRunningApplications(QDBusConnection bus, std::string procRoot, QObject* parent)
    : RunningApplications(parent), bus_(std::move(bus)), procRoot_(std::move(procRoot))
{
    // Without a bus there is nothing to watch or subscribe to, and manage() is never reached.
    if (!bus_.isConnected() || bus_.interface() == nullptr) {
        return;
    }
    // A user manager that comes after Tovrin is followed from then on, and
    // one that comes back (a new process, which knows no subscriber) is
    // subscribed to again.
    auto* watcher = new QDBusServiceWatcher(systemdService, bus_, QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        manage();
        // What runs was unknown, or may have changed meanwhile: listed again.
        emit launched(0);
    });
    // Asked after the watcher is in place, so a manager that registers in between is not missed.
    // Should both paths call manage(), the signals are still connected once.
    if (bus_.interface()->isServiceRegistered(systemdService).value()) {
        manage();
    }
}

void SystemdRunningApplications::manage()
{
    // The connections name the service, not one process of it, so they are made a single time. The
    // Subscribe call below is repeated for each new manager.
    if (!managed_) {
        managed_ = true;
        bus_.connect(systemdService, systemdPath, systemdManager, QStringLiteral("UnitNew"), this,
                     SLOT(unitNew(QDBusMessage)));
        bus_.connect(systemdService, systemdPath, systemdManager, QStringLiteral("UnitRemoved"), this,
                     SLOT(unitRemoved(QDBusMessage)));
    }
    // The manager sends unit signals only to subscribed clients; its answer
    // is not waited for.
    bus_.asyncCall(QDBusMessage::createMethodCall(systemdService, systemdPath, systemdManager,
                                                  QStringLiteral("Subscribe")));
}

SystemdRunningApplications::~SystemdRunningApplications()
{
    // Undoes the connections of manage(), which were made only if managed_ is set.
    if (managed_) {
        bus_.disconnect(systemdService, systemdPath, systemdManager, QStringLiteral("UnitNew"), this,
                        SLOT(unitNew(QDBusMessage)));
        bus_.disconnect(systemdService, systemdPath, systemdManager, QStringLiteral("UnitRemoved"), this,
                        SLOT(unitRemoved(QDBusMessage)));
    }
}

std::vector<RunningApplication> SystemdRunningApplications::list()
{
    std::vector<RunningApplication> found;
    // An empty list here means that no manager has been seen, not that nothing runs.
    if (!managed_) {
        return found;
    }
    const std::string userManager = "/user@" + std::to_string(::getuid()) + ".service/";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot_.c_str()), ::closedir);
    if (!dir) {
        return found;
    }
    // Unit → the lowest process id seen in it (normally the one it started).
    std::map<std::string, std::int32_t> units;
    while (const dirent* entry = ::readdir(dir.get())) {
        const auto pid = pidFromName(entry->d_name);
        if (!pid) {
            continue;
        }
        const auto unit = unitOf(procRoot_ + "/" + entry->d_name + "/cgroup", userManager);
        // Tested before the stat is read, so that second file is opened only for processes in
        // application units.
        if (!unit || !applicationIdFromUnit(*unit)) {
            continue;
        }
        // An ended process keeps its cgroup until its parent collects it: it
        // keeps no application running.
        if (ProcessState::statShowsEnded(procRoot_, *pid)) {
            continue;
        }
        // emplace() leaves an existing entry alone, and readdir() promises no order, so the lower
        // pid is put in by hand: 900 followed by 850 leaves 850.
        auto [slot, added] = units.emplace(*unit, *pid);
        if (!added && *pid < slot->second) {
            slot->second = *pid;
        }
    }
    // Replaces the table of the previous listing, so unitRemoved() knows the units as of the
    // latest completed walk.
    unitPids_ = units;
    for (const auto& [unit, pid] : units) {
        // The id can be taken without a test, because only units that gave one were put in the
        // map. An application with two units appears twice.
        found.push_back({pid, *applicationIdFromUnit(unit)});
    }
    // The map is ordered by unit name, hence the sort by pid.
    std::sort(found.begin(), found.end(),
              [](const RunningApplication& a, const RunningApplication& b) { return a.pid < b.pid; });
    return found;
}

void SystemdRunningApplications::unitNew(const QDBusMessage& message)
{
    // A message without arguments gives an empty name here, which is no application unit.
    const QString id = message.arguments().value(0).toString();
    if (applicationIdFromUnit(id.toStdString())) {
        // The signal's unit name is not traced to a process, so 0 is sent in place of a pid.
        emit launched(0);
    }
}

void SystemdRunningApplications::unitRemoved(const QDBusMessage& message)
{
    const std::string unit = message.arguments().value(0).toString().toStdString();
    if (!applicationIdFromUnit(unit)) {
        return;
    }
    // Stays 0 for a unit the last list() did not see, such as one that started and ended between
    // two listings.
    std::int32_t pid = 0;
    if (auto known = unitPids_.find(unit); known != unitPids_.end()) {
        pid = known->second;
        // Removed so that a later unit of the same name is not reported with this old pid.
        unitPids_.erase(known);
    }
    emit terminated(pid);
}

// ---- simulated ------------------------------------------------------------------

SimulatedRunningApplications::SimulatedRunningApplications(std::string worldFolder, QObject* parent)
    : RunningApplications(parent), worldFolder_(std::move(worldFolder))
{
}

// Reads the world anew on each call and keeps the order of its file. A world that cannot be read,
// or one without an "applications" array, gives an empty list.
std::vector<RunningApplication> SimulatedRunningApplications::list()
{
    std::vector<RunningApplication> found;
    auto world = SimulatedWorldFile(worldFolder_).read();
    if (!world) {
        return found;
    }
    auto applications = world->find("applications");
    if (applications == world->end() || !applications->is_array()) {
        return found;
    }
    for (const auto& entry : *applications) {
        if (!entry.is_object()) {
            continue;
        }
        auto pid = entry.find("pid");
        auto id = entry.find("id");
        // One malformed entry costs only itself: {"pid": "42", "id": "demo"} is skipped because
        // its pid is a string, and the entries after it are still read.
        if (pid == entry.end() || !pid->is_number_integer() || id == entry.end() || !id->is_string()) {
            continue;
        }
        found.push_back({pid->get<std::int32_t>(), id->get<std::string>()});
    }
    return found;
}

}  // namespace tovrin
