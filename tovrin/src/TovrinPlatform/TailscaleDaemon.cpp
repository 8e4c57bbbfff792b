/*
 * Finds out whether the Tailscale daemon is installed and running, and starts it, over D-Bus to
 * systemd or in the simulated world's file. For systemd, a presence check first has the unit
 * loaded to learn its object path, then reads that object's properties. A launch subscribes to
 * systemd's signals, begins listening for job ends, asks for the start and waits until its own job
 * is reported. The order matters, because a quick job can end before the reply naming it has been
 * read. The simulated daemon answers both questions from one key, which it reads again at each
 * call.
 */
#include "TovrinPlatform/TailscaleDaemon.hpp"

#include "TovrinPlatform/AwaitedCalls.hpp"
#include "TovrinPlatform/SimulatedWorldFile.hpp"

#include <QCoroDBusPendingCall>
#include <QCoroSignal>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <algorithm>
#include <optional>
#include <utility>

namespace tovrin {

namespace {

const QString systemdService = QStringLiteral("org.freedesktop.systemd1");
const QString systemdPath = QStringLiteral("/org/freedesktop/systemd1");
const QString managerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString unitInterface = QStringLiteral("org.freedesktop.systemd1.Unit");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

QString unitName()
{
    // A string_view promises no terminating NUL, so the size is passed along.
    return QString::fromUtf8(SystemdTailscaleDaemon::unit.data(), static_cast<int>(SystemdTailscaleDaemon::unit.size()));
}

// An error reply fails here, and so does a reply without arguments, so callers may take
// constFirst() once this returns true.
bool isReply(const QDBusMessage& message)
{
    return message.type() == QDBusMessage::ReplyMessage && !message.arguments().isEmpty();
}

// The ends of systemd's jobs, by job path, from the moment it is made, so an
// end announced before the StartUnit reply is read is not missed.
class JobWatch final : public QObject {
    Q_OBJECT

public:
    explicit JobWatch(QDBusConnection bus) : bus_(std::move(bus))
    {
        // Qt matches the slot by type name, and knows "QDBusObjectPath" only
        // once its meta type exists; before the first use the connection
        // fails and every job end goes unheard.
        qRegisterMetaType<QDBusObjectPath>();
        bus_.connect(systemdService, systemdPath, managerInterface, QStringLiteral("JobRemoved"), this,
                     SLOT(removed(uint, QDBusObjectPath, QString, QString)));
    }
    ~JobWatch() override
    {
        // The arguments must match those of the connect call exactly, or Qt finds no connection to
        // remove.
        bus_.disconnect(systemdService, systemdPath, managerInterface, QStringLiteral("JobRemoved"), this,
                        SLOT(removed(uint, QDBusObjectPath, QString, QString)));
    }

    // None means that no end of this job has been heard yet, not that the job failed.
    std::optional<QString> resultOf(const QString& job) const
    {
        auto found = results_.find(job);
        return found == results_.end() ? std::nullopt : std::optional<QString>(found.value());
    }

signals:
    void ended();

public slots:
    void removed(uint, const QDBusObjectPath& job, const QString&, const QString& result)
    {
        // The ends of all announced jobs are kept, not just ours: until the StartUnit reply is
        // read, nobody knows which path to look for.
        results_.insert(job.path(), result);
        emit ended();
    }

private:
    QDBusConnection bus_;
    QHash<QString, QString> results_;
};

}  // namespace

// calls_ is built from the member bus_, since the parameter has been moved from by then. This
// relies on bus_ being declared before calls_.
SystemdTailscaleDaemon::SystemdTailscaleDaemon(QDBusConnection bus, std::chrono::milliseconds limit)
    : bus_(std::move(bus)), limit_(limit), calls_(std::make_unique<AwaitedCalls>(bus_))
{
}

// Defined here because the header only forward-declares AwaitedCalls, and the unique_ptr needs the
// complete type to delete it.
SystemdTailscaleDaemon::~SystemdTailscaleDaemon() = default;

QDBusMessage SystemdTailscaleDaemon::managerCall(const QString& method, const QVariantList& arguments) const
{
    auto message = QDBusMessage::createMethodCall(systemdService, systemdPath, managerInterface, method);
    message.setArguments(arguments);
    // Without this permission polkit refuses at once where it would otherwise ask the user for a
    // password, so a background check raises no dialog.
    message.setInteractiveAuthorizationAllowed(false);
    return message;
}

QCoro::Task<TailscaleDaemonPresence> SystemdTailscaleDaemon::presence()
{
    // LoadUnit, unlike GetUnit, also finds an installed unit that systemd has
    // not loaded (a stopped one it has dropped from memory).
    QCoro::Task<QDBusMessage> loadCall = calls_->call(managerCall(QStringLiteral("LoadUnit"), {unitName()}), limit_);
    const QDBusMessage loaded = co_await loadCall;
    if (!isReply(loaded)) {
        co_return TailscaleDaemonPresence::absent;
    }
    // LoadUnit answers with the unit's object path, and the properties are asked of that object,
    // not of the manager.
    const auto path = qvariant_cast<QDBusObjectPath>(loaded.arguments().constFirst()).path();
    auto get = QDBusMessage::createMethodCall(systemdService, path, propertiesInterface, QStringLiteral("GetAll"));
    get.setArguments({unitInterface});
    get.setInteractiveAuthorizationAllowed(false);
    QCoro::Task<QDBusMessage> propertiesCall = calls_->call(get, limit_);
    const QDBusMessage reply = co_await propertiesCall;
    if (!isReply(reply)) {
        co_return TailscaleDaemonPresence::absent;
    }
    const auto properties = qdbus_cast<QVariantMap>(reply.arguments().constFirst());
    const QString loadState = properties.value(QStringLiteral("LoadState")).toString();
    if (loadState != QStringLiteral("loaded")) {
        // "not-found", "masked", "error", "bad-setting": nothing to start.
        co_return TailscaleDaemonPresence::absent;
    }
    // A unit still starting counts as running. Whatever else a loaded unit reports, such as
    // "inactive", "failed" or "deactivating", falls through to stopped.
    const QString active = properties.value(QStringLiteral("ActiveState")).toString();
    if (active == QStringLiteral("active") || active == QStringLiteral("activating") ||
        active == QStringLiteral("reloading")) {
        co_return TailscaleDaemonPresence::running;
    }
    co_return TailscaleDaemonPresence::stopped;
}

QCoro::Task<bool> SystemdTailscaleDaemon::launch()
{
    // systemd announces job ends only to subscribed clients.
    QCoro::Task<QDBusMessage> subscribeCall = calls_->call(managerCall(QStringLiteral("Subscribe"), {}), limit_);
    (void)co_await subscribeCall;
    // Must be made before StartUnit is sent. It lives in the coroutine's frame, so it goes on
    // listening through the waits below and disconnects when launch ends.
    JobWatch watch(bus_);
    QCoro::Task<QDBusMessage> startCall =
        calls_->call(managerCall(QStringLiteral("StartUnit"), {unitName(), QStringLiteral("replace")}), limit_);
    const QDBusMessage started = co_await startCall;
    bool done = false;
    if (isReply(started)) {
        const QString job = qvariant_cast<QDBusObjectPath>(started.arguments().constFirst()).path();
        // The job's time starts only after the reply. With the default limit of 8 s, a launch may
        // thus wait 8 s for each of its three calls and another 8 s for the job.
        const auto deadline = std::chrono::steady_clock::now() + limit_;
        // ended() fires for other units' jobs too, so each wakeup looks for our path again and
        // waits only for the time that remains.
        while (!watch.resultOf(job) && std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The time left may have run down to zero or below since the loop's test, or been
            // rounded down to zero. At least 1 ms keeps the timeout positive.
            co_await qCoro(&watch, &JobWatch::ended, std::max(left, std::chrono::milliseconds(1)));
        }
        // If the deadline passed there is no result, and an empty optional never equals "done", so
        // a timeout reads as false like a failed job.
        done = watch.resultOf(job) == QStringLiteral("done");
    }
    // Reached after a refusal and a timeout as well, so the subscription made above is given back
    // on each of these paths.
    QCoro::Task<QDBusMessage> unsubscribeCall = calls_->call(managerCall(QStringLiteral("Unsubscribe"), {}), limit_);
    (void)co_await unsubscribeCall;
    co_return done;
}

SimulatedTailscaleDaemon::SimulatedTailscaleDaemon(std::string worldFolder) : worldFolder_(std::move(worldFolder)) {}

QCoro::Task<TailscaleDaemonPresence> SimulatedTailscaleDaemon::presence()
{
    const auto world = SimulatedWorldFile(worldFolder_).read();
    if (!world) {
        co_return TailscaleDaemonPresence::absent;
    }
    const auto found = world->find(std::string(key));
    // A JSON null counts as a missing key, so a world can say "not installed" either way.
    if (found == world->end() || found->is_null()) {
        co_return TailscaleDaemonPresence::absent;
    }
    // The type is tested first because get<std::string>() throws on a value of another type. A
    // number such as 5 therefore reads as stopped.
    if (found->is_string() && found->get<std::string>() == "running") {
        co_return TailscaleDaemonPresence::running;
    }
    co_return TailscaleDaemonPresence::stopped;
}

QCoro::Task<bool> SimulatedTailscaleDaemon::launch()
{
    const TailscaleDaemonPresence now = co_await presence();
    if (now == TailscaleDaemonPresence::absent) {
        co_return false;
    }
    if (now == TailscaleDaemonPresence::running) {
        co_return true;
    }
    // Reached only from stopped, so an absent daemon is never brought into being. A failed write
    // gives false.
    co_return SimulatedWorldFile(worldFolder_).replace(std::string(key), "running").has_value();
}

}  // namespace tovrin

#include "TailscaleDaemon.moc"
