/*
 * Emits woke() after the machine has slept, driven by logind's signal or by a counter in the
 * simulated world's file. The simulated notifier remembers the highest count seen. Each file
 * system event makes it renew its watches, read the counter and compare.
 */
#include "TovrinPlatform/WakeNotifier.hpp"

#include "TovrinPlatform/SimulatedWorldFile.hpp"

#include <QFileInfo>

#include <utility>

namespace tovrin {

namespace {

const QString logindService = QStringLiteral("org.freedesktop.login1");
const QString logindPath = QStringLiteral("/org/freedesktop/login1");
const QString logindManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString signalName = QStringLiteral("PrepareForSleep");

}  // namespace

LogindWakeNotifier::LogindWakeNotifier(QDBusConnection bus, QObject* parent)
    : WakeNotifier(parent), bus_(std::move(bus))
{
    // Qt finds the slot by this text at run time, so renaming prepareForSleep or changing its
    // parameter breaks the connection without a compile error.
    bus_.connect(logindService, logindPath, logindManager, signalName, this, SLOT(prepareForSleep(bool)));
}

LogindWakeNotifier::~LogindWakeNotifier()
{
    bus_.disconnect(logindService, logindPath, logindManager, signalName, this, SLOT(prepareForSleep(bool)));
}

void LogindWakeNotifier::prepareForSleep(bool starting)
{
    // true before the machine sleeps, false once it is back.
    if (!starting) {
        emit woke();
    }
}

SimulatedWakeNotifier::SimulatedWakeNotifier(std::string worldFolder, QObject* parent)
    : WakeNotifier(parent), worldFolder_(std::move(worldFolder))
{
    // Wakes counted before this object existed become the baseline and are not announced. If the
    // file cannot be read, the baseline stays 0.
    seen_ = read();
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &SimulatedWakeNotifier::poll);
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &SimulatedWakeNotifier::poll);
    watch();
}

void SimulatedWakeNotifier::watch()
{
    // The folder sees the file replaced by a rename; the file sees writes in place
    // (and is dropped from the watch when replaced, hence added again).
    const QString folder = QString::fromStdString(worldFolder_);
    const QString file = QString::fromStdString(SimulatedWorldFile(worldFolder_).path());
    for (const QString& path : {folder, file}) {
        if (!watcher_.files().contains(path) && !watcher_.directories().contains(path) && QFileInfo::exists(path)) {
            watcher_.addPath(path);
        }
    }
}

std::int64_t SimulatedWakeNotifier::read() const
{
    auto world = SimulatedWorldFile(worldFolder_).read();
    if (!world) {
        // Returning the last known count makes an unreadable or half-written file look like no
        // change, so it causes no false wake.
        return seen_;
    }
    auto wakes = world->find("wakes");
    if (wakes == world->end() || !wakes->is_number_integer()) {
        return seen_;
    }
    return wakes->get<std::int64_t>();
}

void SimulatedWakeNotifier::poll()
{
    // Watches are renewed before the read, so a write in place that follows the read still raises
    // an event.
    watch();
    const std::int64_t now = read();
    // A rise from 3 to 5 emits once. A fall from 5 to 2 is ignored and seen_ stays 5, so the next
    // announcement comes at 6.
    if (now > seen_) {
        seen_ = now;
        emit woke();
    }
}

}  // namespace tovrin
